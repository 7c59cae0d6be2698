// The recorder on macOS: the default microphone through an AudioToolbox
// input queue, written to a WAV file.
#include <memory>

#include "platform/audio/capture_format.h"
#include "platform/audio/output_path.h"
#include "platform/macos/audio_queue_capture.h"
#include "platform/macos/frameworks.h"
#include "platform/platform.h"
#include "platform/posix/main_queue.h"

namespace platform {

struct Recorder {
  std::string path;
  CaptureFormat format;
  InterruptionHandler onInterrupted;
  std::unique_ptr<Capture> capture;
};

Recorder* constructRecorder(const std::string& path, const Settings& settings,
                            InterruptionHandler onInterrupted, std::string& error) {
  const std::optional<CaptureFormat> format = captureFormatFor(path, settings, error);
  if (!format || !canWriteAt(path, error)) return nullptr;
  return new Recorder{path, *format, onInterrupted, nullptr};
}

bool record(Recorder& recorder, std::string& error) {
  // Without the consent service the microphone's answer is unknown, and
  // without AudioToolbox there is nothing to record with.
  if (std::string missing = macos::missingFrameworks(); !missing.empty()) {
    error = std::move(missing);
    return false;
  }
  recorder.capture =
      std::make_unique<AudioQueueCapture>(recorder.format, recorder.path, recorder.onInterrupted);
  return recorder.capture->start(error);
}

void stop(Recorder& recorder) {
  if (recorder.capture != nullptr) recorder.capture->finish();
  // A capture that broke off while it finished has queued its report for a
  // main loop that will not run again.
  runQueuedTasksNow();
}

}  // namespace platform

namespace platform {

std::string silenceCause(Recorder& /*recorder*/) { return {}; }

}  // namespace platform
