// The recorder on macOS: the default microphone, or the one chosen by its
// UID, through an AudioToolbox input queue, written to a WAV file.
#include <memory>

#include "platform/audio/capture_format.h"
#include "platform/audio/output_path.h"
#include "platform/macos/audio_queue_capture.h"
#include "platform/macos/devices.h"
#include "platform/macos/frameworks.h"
#include "platform/platform.h"
#include "platform/posix/main_queue.h"
#include "platform/posix/output_claim.h"

namespace platform {

struct Recorder {
  std::string path;
  CaptureFormat format;
  InterruptionHandler onInterrupted;
  std::unique_ptr<AudioQueueCapture> capture;
};

Recorder* constructRecorder(const std::string& path, const Settings& settings,
                            InterruptionHandler onInterrupted, std::string& error) {
  const std::optional<CaptureFormat> format = captureFormatFor(path, settings, error);
  if (!format || !canWriteAt(path, error) || !claimOutput(path, error)) return nullptr;
  return new Recorder{path, *format, onInterrupted, nullptr};
}

bool record(Recorder& recorder, std::string& error) {
  // Without the consent service the microphone's answer is unknown, and
  // without AudioToolbox there is nothing to record with.
  if (std::string missing = macos::missingFrameworks(); !missing.empty()) {
    error = std::move(missing);
    abandonOutput();
    return false;
  }
  const std::string& uid = macos::chosenDeviceUid();
  if (!uid.empty() && !macos::inputDeviceExists(uid, error)) {
    abandonOutput();
    return false;
  }
  recorder.capture = std::make_unique<AudioQueueCapture>(recorder.format, recorder.path, uid,
                                                         recorder.onInterrupted);
  if (recorder.capture->start(error)) return true;
  abandonOutput();  // nothing left where nothing was recorded
  return false;
}

void stop(Recorder& recorder) {
  if (recorder.capture != nullptr) recorder.capture->finish();
  // A capture that broke off while it finished has queued its report for a
  // main loop that will not run again.
  runQueuedTasksNow();
}

// A queue that delivers exact zeros is what macOS gives a process it does
// not let hear the microphone (the editor that started us lacks access)
// and what a muted input sounds like: nothing a microphone records.
std::string silenceCause(Recorder& recorder) {
  if (recorder.capture == nullptr || !recorder.capture->wroteOnlyZeros()) return {};
  return "every sample is exactly zero: macOS delivered silence, as it does when the editor that "
         "started the tool has not been granted microphone access, or when the input is muted";
}

}  // namespace platform
