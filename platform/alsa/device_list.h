// ALSA's capture devices, for the list of microphones where no sound server runs.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

// The PCMs alsa-lib's hints name for input (or for either direction), by
// their device strings (`default`, `hw:CARD=…,DEV=…`, a name from the
// user's asoundrc); `default` is the default. False, with `error` saying
// why, when alsa-lib cannot be loaded or gives no hints.
bool listAlsaDevices(std::vector<CaptureDevice>& devices, std::string& error);

}  // namespace platform
