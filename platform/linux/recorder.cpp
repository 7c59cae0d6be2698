// The recorder's Linux part: the microphone of the sound system that
// backend.cpp chose (the one chosen by name, or its default), captured
// through libpulse or alsa-lib into a file libsndfile writes.
#include <memory>

#include "platform/alsa/alsa_capture.h"
#include "platform/libraries/sndfile_functions.h"
#include "platform/linux/backend.h"
#include "platform/pulse/capture_stream.h"
#include "platform/pulse/connection.h"
#include "platform/recorder/system_capture.h"
#include "platform/startup/startup_wait.h"

namespace platform {

// Without the library that writes it there is no file to record into.
bool systemCanWrite(std::string& error) {
  if (const std::string& missing = libraries::sndfileLibrary().missing; !missing.empty()) {
    error = missing;
    return false;
  }
  return true;
}

std::unique_ptr<Capture> openCapture(const CaptureFormat& format, const std::string& path,
                                     InterruptionHandler onInterrupted, std::string& error) {
  if (soundSystem() == SoundSystem::Alsa) {
    Pcm device = std::move(alsaProbe().pcm);
    if (device == nullptr) {
      error = alsaProbe().reason;
      return nullptr;
    }
    return std::make_unique<AlsaCapture>(std::move(device), alsaDeviceName(), format, path,
                                         onInterrupted);
  }
  PulseConnection& connection = sharedConnection();
  if (!connection.ready()) {
    if (connection.gaveUp()) {
      error = "sound server \"" + connection.address() + "\" did not answer within " +
              startGiveUpText();
    }
    return nullptr;
  }
  return std::make_unique<CaptureStream>(connection, chosenDevice(), format, path, onInterrupted);
}

// A muted microphone, or a monitor of an output that played nothing.
std::string silenceCauseOf(const Capture& capture) {
  if (capture.recordsAnOutput()) {
    return "every sample is exactly zero: the microphone records what an output plays (a "
           "monitor), and nothing was playing";
  }
  return "every sample is exactly zero: the microphone is muted (or its input level is at zero)";
}

}  // namespace platform
