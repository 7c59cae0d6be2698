// Capture devices: not listed or chosen on this system yet; the recorder
// records the system's default.
#include "platform/platform.h"

namespace platform {

bool listCaptureDevices(std::vector<CaptureDevice>& /*devices*/, std::string& error) {
  error = "listing the microphones is not supported on this system yet";
  return false;
}

void chooseCaptureDevice(const std::string& /*id*/) {}

}  // namespace platform
