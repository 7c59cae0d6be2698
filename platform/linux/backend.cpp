#include "platform/linux/backend.h"

#include <pulse/error.h>

#include <cerrno>

#include "platform/libraries/alsa.h"
#include "platform/libraries/pulse_functions.h"
#include "platform/pulse/connection.h"
#include "platform/startup/startup_wait.h"
#include "platform/text/one_line.h"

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

bool serverUnreachable() {
  return !libraries::pulseLibrary().missing.empty() || noServerAnswers(sharedConnection());
}

}  // namespace

std::string whyNoServer() {
  const std::string& missing = libraries::pulseLibrary().missing;
  return missing.empty() ? "no sound server answered" : missing;
}

std::string& chosenDevice() {
  static std::string chosen;
  return chosen;
}

std::string alsaDeviceName() { return chosenDevice().empty() ? "default" : chosenDevice(); }

SoundSystem soundSystem() {
  static const SoundSystem chosen =
      serverUnreachable() ? SoundSystem::Alsa : SoundSystem::PulseAudio;
  return chosen;
}

AlsaProbe& alsaProbe() {
  static AlsaProbe probe = [] {
    AlsaProbe opened;
    const std::string& missing = libraries::alsaLibrary().missing;
    if (!missing.empty()) {
      opened.error = -ENOENT;
      opened.reason = whyNoServer() + "; " + missing;
      return opened;
    }
    const std::string name = alsaDeviceName();
    opened.pcm = openCaptureDevice(name, opened.error);
    if (opened.error == -ETIMEDOUT) {
      opened.reason = whyNoServer() + "; ALSA device \"" + name +
                      "\" did not finish opening within " + startGiveUpText();
    } else if (opened.pcm == nullptr && !chosenDevice().empty() &&
               (opened.error == -ENOENT || opened.error == -ENODEV || opened.error == -EINVAL)) {
      // alsa-lib's answers for a name its configuration does not define,
      // and for a card that is not plugged in: ENODEV by hw:CARD=…, EINVAL
      // by the card's default:CARD=… (the name its hints give a USB
      // microphone).
      opened.reason = "the microphone \"" + name + "\" does not exist (" +
                      oneLine(snd_strerror(opened.error)) + ")";
    } else if (opened.pcm == nullptr) {
      opened.reason = whyNoServer() + "; cannot open ALSA device \"" + name + "\" (" +
                      oneLine(snd_strerror(opened.error)) + ")";
    }
    return opened;
  }();
  return probe;
}

}  // namespace platform
