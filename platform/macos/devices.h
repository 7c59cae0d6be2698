// The capture devices Core Audio knows, and the one the user chose.
#pragma once

#include <string>

#include "platform/macos/core_audio.h"

namespace platform::macos {

// The UID chooseCaptureDevice was given; empty for the system's default.
const std::string& chosenDeviceUid();

// True when an input device with `uid` exists now; otherwise `error` is the
// line that says why not.
bool inputDeviceExists(const std::string& uid, std::string& error);

// The system's default input device, and the input device with `uid`:
// kAudioObjectUnknown when there is none (or Core Audio cannot be asked).
// Core Audio's calls may hang: for a thread that is waited for in bounds.
AudioObjectID defaultInputDevice();
AudioObjectID inputDeviceWithUid(const std::string& uid);

}  // namespace platform::macos
