// The recorder's Windows part: the chosen or the default microphone
// through WASAPI.
#include <memory>

#include "platform/recorder/system_capture.h"
#include "platform/windows/endpoint.h"
#include "platform/windows/wasapi_capture.h"

namespace platform {

// libsndfile is linked into the exe: nothing to load for the file.
bool systemCanWrite(std::string& /*error*/) { return true; }

// claimOutput and abandonOutput: output_claim.cpp.

std::unique_ptr<Capture> openCapture(const CaptureFormat& format, const std::string& path,
                                     InterruptionHandler onInterrupted, std::string& error) {
  ComPtr<IAudioClient> client = takeAudioClient(format, error);
  if (!client) return nullptr;
  return std::make_unique<WasapiCapture>(std::move(client), format, path, onInterrupted);
}

// Windows does not tell a microphone from an endpoint that records what an
// output plays (Stereo Mix): the cause names both.
std::string silenceCauseOf(const Capture& /*capture*/) {
  return "every sample is exactly zero: the microphone is muted (or its input level is at "
         "zero), or it records what an output plays and nothing was playing";
}

}  // namespace platform
