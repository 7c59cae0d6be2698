#include "platform/linux/backend.h"

#include <pulse/error.h>

#include "platform/pulse/connection.h"

namespace platform {

namespace {

// libpulse reports a missing socket, a stale one and an unusable server
// address alike, from pa_context_connect; a server that is there but
// stopped ends in PA_ERR_TIMEOUT instead, and one that turns us away in
// PA_ERR_ACCESS.
bool noServerAnswers(PulseConnection& connection) {
  if (connection.ready()) return false;
  const int error = connection.error();
  return error == PA_ERR_CONNECTIONREFUSED || error == PA_ERR_INVALIDSERVER;
}

}  // namespace

SoundSystem soundSystem() {
  static const SoundSystem chosen =
      noServerAnswers(sharedConnection()) ? SoundSystem::Alsa : SoundSystem::PulseAudio;
  return chosen;
}

AlsaProbe& alsaProbe() {
  static AlsaProbe probe = [] {
    AlsaProbe opened;
    opened.pcm = openDefaultCaptureDevice(opened.error);
    return opened;
  }();
  return probe;
}

}  // namespace platform
