// The recorder on Linux: the default microphone of the sound system that
// backend.cpp chose, written to a WAV file.
#include <memory>

#include "platform/alsa/alsa_capture.h"
#include "platform/audio/capture.h"
#include "platform/audio/capture_format.h"
#include "platform/audio/output_path.h"
#include "platform/libraries/sndfile_functions.h"
#include "platform/linux/backend.h"
#include "platform/platform.h"
#include "platform/posix/main_queue.h"
#include "platform/posix/startup_wait.h"
#include "platform/pulse/capture_stream.h"
#include "platform/pulse/connection.h"

namespace platform {

struct Recorder {
  std::string path;
  CaptureFormat format;
  InterruptionHandler onInterrupted;
  std::unique_ptr<Capture> capture;
};

namespace {

std::unique_ptr<Capture> makeCapture(const Recorder& recorder, std::string& error) {
  if (soundSystem() == SoundSystem::Alsa) {
    Pcm device = std::move(alsaProbe().pcm);
    if (device == nullptr) {
      error = alsaProbe().reason;
      return nullptr;
    }
    return std::make_unique<AlsaCapture>(std::move(device), recorder.format, recorder.path,
                                         recorder.onInterrupted);
  }
  PulseConnection& connection = sharedConnection();
  if (!connection.ready()) {
    if (connection.gaveUp()) {
      error = "sound server \"" + connection.address() + "\" did not answer within " +
              startGiveUpText();
    }
    return nullptr;
  }
  return std::make_unique<CaptureStream>(connection, recorder.format, recorder.path,
                                         recorder.onInterrupted);
}

}  // namespace

Recorder* constructRecorder(const std::string& path, const Settings& settings,
                            InterruptionHandler onInterrupted, std::string& error) {
  const std::optional<CaptureFormat> format = captureFormatFor(path, settings, error);
  if (!format || !canWriteAt(path, error)) return nullptr;
  // Without the library that writes it there is no file to record into.
  if (const std::string& missing = libraries::sndfileLibrary().missing; !missing.empty()) {
    error = missing;
    return nullptr;
  }
  return new Recorder{path, *format, onInterrupted, nullptr};
}

bool record(Recorder& recorder, std::string& error) {
  recorder.capture = makeCapture(recorder, error);
  return recorder.capture != nullptr && recorder.capture->start(error);
}

void stop(Recorder& recorder) {
  if (recorder.capture != nullptr) recorder.capture->finish();
  // A capture that broke off while it finished (the disk filled up with
  // the tail) has queued its report for a main loop that will not run again.
  runQueuedTasksNow();
}

}  // namespace platform

namespace platform {

std::string silenceCause(Recorder& /*recorder*/) { return {}; }

}  // namespace platform
