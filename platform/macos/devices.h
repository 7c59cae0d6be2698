// The capture devices Core Audio knows, and the one the user chose.
#pragma once

#include <string>

namespace platform::macos {

// The UID chooseCaptureDevice was given; empty for the system's default.
const std::string& chosenDeviceUid();

// True when an input device with `uid` exists now; otherwise `error` is the
// line that says why not.
bool inputDeviceExists(const std::string& uid, std::string& error);

}  // namespace platform::macos
