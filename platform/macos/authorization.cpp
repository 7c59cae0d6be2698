// Microphone consent on macOS: AVCaptureDevice's authorization status for
// audio, and its request, whose answer comes back through a block on a
// thread of the framework's choosing. Sent through the Objective-C
// runtime's C interface (frameworks.h), with the block laid out by the
// Blocks ABI.
#include <poll.h>

#include <atomic>
#include <functional>

#include "platform/macos/frameworks.h"
#include "platform/main_loop/main_queue.h"
#include "platform/platform.h"
#include "platform/posix/wakeup_pipe.h"
#include "platform/startup/startup_wait.h"

namespace platform {

namespace {

using macos::BOOL;
using macos::CompletionBlock;

// The status of a framework that is missing or never answered: the gate
// goes on, and the recorder start names what is missing.
constexpr long kUnknown = -1;

// The user's answer to the one request: -1 until the block has run, then
// 0 (refused) or 1 (granted). The block runs on the framework's thread and
// wakes the main thread's wait through the pipe.
std::atomic<int> userAnswer = -1;

const WakeupPipe& answerArrived() {
  static const WakeupPipe* pipe = new WakeupPipe;  // the block may run at any time, even at exit
  return *pipe;
}

// The block's body, on the framework's thread.
void answered(CompletionBlock* /*self*/, BOOL granted) {
  userAnswer = granted != 0 ? 1 : 0;  // BOOL: any nonzero value is true
  answerArrived().wake();
}

// Waits for the user on the main thread, where a stop is heard at once:
// the user who lets go of the button while the dialog is open, or a login
// where no one will ever answer (SSH, a CI runner), gets the stop's
// verdict now, and the dialog's answer, should it come, is discarded (the
// stop handler ends the tool).
bool awaitUserAnswer() {
  while (true) {
    runPendingEvents();
    if (const int answer = userAnswer.load(); answer >= 0) return answer == 1;
    pollfd ready{answerArrived().readEnd(), POLLIN, 0};
    (void)poll(&ready, 1, static_cast<int>(kStartTick.count()));  // EINTR: one tick less
  }
}

const macos::BlockDescriptor kCompletionDescriptor{0, sizeof(CompletionBlock),
                                                   macos::kCompletionSignature, nullptr};

// A global block: no captures, so nothing for the runtime to copy or free.
CompletionBlock& completionBlock(void* globalBlockClass) {
  static CompletionBlock block{globalBlockClass, macos::kBlockIsGlobal | macos::kBlockHasSignature,
                               0, answered, &kCompletionDescriptor};
  return block;
}

// Objects the framework autoreleases while answering go into a pool of
// our own (no run loop drains one for us).
template <typename Message>
void withPool(const macos::ConsentService& service, Message message) {
  void* pool = service.poolPush();
  message();
  service.poolPop(pool);
}

long askStatus() {
  const auto& consent = macos::consentService();
  if (!consent.missing.empty()) return kUnknown;
  const macos::ConsentService& service = consent.functions;
  // The privacy service may be slow to answer (or never): asked on a
  // thread of its own, within start-up's bounds.
  static std::atomic<long> status = kUnknown;
  const std::optional<bool> replied = runBounded([&service] {
    withPool(service, [&service] {
      const auto send = reinterpret_cast<macos::AuthorizationStatusMessage>(service.send);
      status = send(service.captureDevice, service.statusSelector, service.audioMediaType);
    });
    return true;
  });
  return replied ? status.load() : kUnknown;
}

}  // namespace

long authorizationStatus() {
  static const long status = askStatus();
  return status;
}

// The request itself returns at once; the answer is waited for here,
// before the completion runs (on the main thread), so that the wait can
// hear stops.
void requestAccess(std::function<void(bool granted)> completion) {
  const auto& consent = macos::consentService();
  if (!consent.missing.empty()) {
    completion(false);  // never reached: the status was unknown, not "not determined"
    return;
  }
  const macos::ConsentService& service = consent.functions;
  (void)answerArrived();  // made before the block can need it
  withPool(service, [&service] {
    const auto send = reinterpret_cast<macos::RequestAccessMessage>(service.send);
    send(service.captureDevice, service.requestSelector, service.audioMediaType,
         &completionBlock(service.globalBlockClass));
  });
  completion(awaitUserAnswer());
}

}  // namespace platform
