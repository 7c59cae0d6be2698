// On Windows the privacy settings decide whether a desktop program may use
// the microphone, and Windows never asks the user on its behalf: the first
// open of the default endpoint tells authorized from denied, and anything
// else (no microphone, an audio service that does not answer) leaves the
// status unknown for the recorder start to explain.
#include "platform/platform.h"
#include "platform/windows/endpoint.h"

namespace platform {

long authorizationStatus() { return endpointProbe().status; }

void requestAccess(std::function<void(bool granted)> completion) {
  // Never reached (the status is never "not determined"): Windows has
  // already answered.
  completion(authorizationStatus() == kStatusAuthorized);
}

}  // namespace platform
