// Microphone consent on macOS: AVCaptureDevice's authorization status for
// audio, and its request, whose answer comes back through a block on a
// thread of the framework's choosing. Sent through the Objective-C
// runtime's C interface (frameworks.h), with the block laid out by the
// Blocks ABI.
#include <atomic>
#include <functional>
#include <memory>

#include "platform/macos/frameworks.h"
#include "platform/platform.h"
#include "platform/posix/startup_wait.h"

namespace platform {

namespace {

using macos::BOOL;
using macos::CompletionBlock;

// The status of a framework that is missing or never answered: the gate
// goes on, and the recorder start names what is missing.
constexpr long kUnknown = -1;

// The one request's completion, handed from the main thread to the block.
std::atomic<std::function<void(bool)>*> pendingCompletion = nullptr;

// The block's body, on the framework's thread. Runs the completion once.
void answered(CompletionBlock* /*self*/, BOOL granted) {
  const std::unique_ptr<std::function<void(bool)>> completion(pendingCompletion.exchange(nullptr));
  if (completion) (*completion)(granted != 0);  // BOOL: any nonzero value is true
}

const macos::BlockDescriptor kCompletionDescriptor{0, sizeof(CompletionBlock),
                                                   macos::kCompletionSignature};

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

void requestAccess(std::function<void(bool granted)> completion) {
  const auto& consent = macos::consentService();
  if (!consent.missing.empty()) {
    completion(false);  // never reached: the status was unknown, not "not determined"
    return;
  }
  const macos::ConsentService& service = consent.functions;
  pendingCompletion = new std::function<void(bool)>(std::move(completion));
  withPool(service, [&service] {
    const auto send = reinterpret_cast<macos::RequestAccessMessage>(service.send);
    send(service.captureDevice, service.requestSelector, service.audioMediaType,
         &completionBlock(service.globalBlockClass));
  });
}

}  // namespace platform
