// The recorder: a capture from the system's microphone into a WAV file.
// The steps are the same on every system; each gives its capture and its
// words (system_capture.h).
#include <memory>

#include "platform/audio/output_path.h"
#include "platform/main_loop/main_queue.h"
#include "platform/platform.h"
#include "platform/recorder/system_capture.h"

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
  if (!format || !canWriteAt(path, error) || !systemCanWrite(error) || !claimOutput(path, error)) {
    return nullptr;
  }
  return new Recorder{path, *format, onInterrupted, nullptr};
}

bool record(Recorder& recorder, std::string& error) {
  recorder.capture = openCapture(recorder.format, recorder.path, recorder.onInterrupted, error);
  if (recorder.capture != nullptr && recorder.capture->start(error)) return true;
  // A capture that broke off while it waited for its first audio (the
  // microphone went away) has queued its report: it is the reason, and the
  // main loop that would run it never will.
  runQueuedTasksNow();
  abandonOutput();
  return false;
}

// Exact zeros throughout come from no microphone that hears a room: its
// noise floor alone flips the lowest bits.
std::string silenceCause(Recorder& recorder) {
  if (recorder.capture == nullptr || !recorder.capture->capturedOnlyZeros()) return {};
  return silenceCauseOf(*recorder.capture);
}

void stop(Recorder& recorder) {
  if (recorder.capture != nullptr) recorder.capture->finish();
  // A capture that broke off while it finished (the disk filled up with
  // the tail) has queued its report for a main loop that will not run again.
  runQueuedTasksNow();
}

}  // namespace platform
