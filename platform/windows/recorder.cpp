// The recorder on Windows: the default microphone through WASAPI, written
// to a WAV file.
#include <memory>

#include "platform/audio/capture_format.h"
#include "platform/audio/output_path.h"
#include "platform/platform.h"
#include "platform/posix/main_queue.h"
#include "platform/windows/endpoint.h"
#include "platform/windows/output_claim.h"
#include "platform/windows/wasapi_capture.h"

namespace platform {

struct Recorder {
  std::string path;
  CaptureFormat format;
  InterruptionHandler onInterrupted;
  std::unique_ptr<WasapiCapture> capture;
};

Recorder* constructRecorder(const std::string& path, const Settings& settings,
                            InterruptionHandler onInterrupted, std::string& error) {
  const std::optional<CaptureFormat> format = captureFormatFor(path, settings, error);
  if (!format || !canWriteAt(path, error) || !claimOutput(path, error)) return nullptr;
  return new Recorder{path, *format, onInterrupted, nullptr};
}

bool record(Recorder& recorder, std::string& error) {
  ComPtr<IAudioClient> client = takeAudioClient(recorder.format, error);
  if (client) {
    recorder.capture = std::make_unique<WasapiCapture>(std::move(client), recorder.format,
                                                       recorder.path, recorder.onInterrupted);
    if (recorder.capture->start(error)) return true;
  }
  abandonOutput();  // nothing left where nothing was recorded
  return false;
}

// Windows does not tell a microphone from an endpoint that records what an
// output plays (Stereo Mix): the cause names both.
std::string silenceCause(Recorder& recorder) {
  if (recorder.capture == nullptr || !recorder.capture->capturedOnlyZeros()) return {};
  return "every sample is exactly zero: the microphone is muted (or its input level is at "
         "zero), or it records what an output plays and nothing was playing";
}

void stop(Recorder& recorder) {
  if (recorder.capture != nullptr) recorder.capture->finish();
  // A capture that broke off while it finished has queued its report for a
  // main loop that will not run again.
  runQueuedTasksNow();
}

}  // namespace platform
