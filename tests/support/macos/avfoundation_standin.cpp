// Stands in for AVFoundation in the tests' Linux build of the macOS layer:
// AVMediaTypeAudio and AVCaptureDevice's two class methods for microphone
// consent, registered with the stand-in runtime as the library loads.
//   TAVRIK_STANDIN_AUTH            the AVAuthorizationStatus answered (default 3)
//   TAVRIK_STANDIN_AUTH_DELAY_MS   how long the status query takes
//   TAVRIK_STANDIN_ANSWER          "grant" or "deny": the user's answer to the request;
//                                  "never": no one answers (an SSH login, a CI runner)
//   TAVRIK_STANDIN_ANSWER_DELAY_MS how long the user takes to answer (default 50)
// The request returns at once and calls the completion block through its
// invoke pointer once answered, on a thread of its own, as documented.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "platform/macos/objc_runtime.h"
#include "tests/support/macos/standin.h"

namespace {

using platform::macos::CompletionBlock;

// An NSString as far as anyone here looks at it.
struct StandinString {
  void* isa;
  const char* text;
};
StandinString audioType{nullptr, "soun"};

}  // namespace

extern "C" {
extern void* _NSConcreteGlobalBlock[32];
extern void* const AVMediaTypeAudio;
}
void* const AVMediaTypeAudio = &audioType;

namespace {

void checkMediaType(void* mediaType) {
  if (mediaType != &audioType) standin::refuse("a media type other than AVMediaTypeAudio");
}

std::intptr_t authorizationStatus(objc_class*, platform::macos::SEL, void* mediaType, void*) {
  checkMediaType(mediaType);
  std::this_thread::sleep_for(
      std::chrono::milliseconds(standin::setting("TAVRIK_STANDIN_AUTH_DELAY_MS", 0)));
  return standin::setting("TAVRIK_STANDIN_AUTH", 3);
}

// A block the framework keeps for later must survive the call: only a
// global block (or a copy) may be kept as it is.
void checkBlock(const CompletionBlock* block) {
  if (block == nullptr || block->isa != _NSConcreteGlobalBlock ||
      (block->flags & platform::macos::kBlockIsGlobal) == 0 || block->invoke == nullptr ||
      block->descriptor == nullptr || block->descriptor->size < sizeof(CompletionBlock)) {
    standin::refuse("the completion handler is not a valid global block");
  }
  if ((block->flags & platform::macos::kBlockHasSignature) != 0 &&
      std::strcmp(block->descriptor->signature, platform::macos::kCompletionSignature) != 0) {
    standin::refuse("the completion handler's signature is not void (^)(BOOL)");
  }
  // The runtime reads the layout word after the signature as it copies a
  // block (a descriptor without it is read past its end).
  if ((block->flags & platform::macos::kBlockHasSignature) != 0 &&
      block->descriptor->layout != nullptr) {
    standin::refuse("the completion handler's layout describes captures it does not have");
  }
}

std::intptr_t requestAccess(objc_class*, platform::macos::SEL, void* mediaType, void* handler) {
  checkMediaType(mediaType);
  auto* block = static_cast<CompletionBlock*>(handler);
  checkBlock(block);
  const std::string answer = standin::text("TAVRIK_STANDIN_ANSWER");
  if (answer == "never") return 0;
  const platform::macos::BOOL granted = answer == "grant";
  std::thread([block, granted] {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(standin::setting("TAVRIK_STANDIN_ANSWER_DELAY_MS", 50)));
    block->invoke(block, granted);
  }).detach();
  return 0;
}

const StandinMethod captureDeviceMethods[] = {
    {"authorizationStatusForMediaType:", reinterpret_cast<void*>(authorizationStatus)},
    {"requestAccessForMediaType:completionHandler:", reinterpret_cast<void*>(requestAccess)},
    {nullptr, nullptr}};

objc_class captureDevice{"AVCaptureDevice", captureDeviceMethods};

__attribute__((constructor)) void registerClasses() { standin_registerClass(&captureDevice); }

}  // namespace
