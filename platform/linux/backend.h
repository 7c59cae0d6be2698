// The one decision of which sound system the microphone is reached through.
#pragma once

#include <string>

#include "platform/alsa/device.h"

namespace platform {

enum class SoundSystem { PulseAudio, Alsa };

// A sound server that answers (PulseAudio or PipeWire) is always used, also
// when it refuses us or hangs; ALSA directly only when no server answers at
// all (no socket, or nobody listening on it), or when libpulse cannot be
// loaded, which is the same to the user. Decided once, on first call.
SoundSystem soundSystem();

// Why the ALSA path was taken (no server answered, or libpulse cannot be
// used), for a line that says why it led nowhere.
std::string whyNoServer();

// The microphone the user chose (--device), by the sound system's own id:
// a source name, or an ALSA device string. Empty: the system's default.
std::string& chosenDevice();

// The ALSA device recorded: the chosen one, else `default`.
std::string alsaDeviceName();

// ALSA's default capture device as the authorization probe found it: open
// (until the recorder takes it, so that the first sample does not wait for
// a second open) or the negative errno of the failed open. Without it,
// `reason` says why neither sound system can be used, for the user.
struct AlsaProbe {
  Pcm pcm;
  int error = 0;
  std::string reason;
};
AlsaProbe& alsaProbe();

}  // namespace platform
