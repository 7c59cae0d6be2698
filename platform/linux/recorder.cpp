// The recorder on Linux: the default microphone of the sound system that
// backend.cpp chose, written to a WAV file.
#include <memory>

#include "platform/alsa/alsa_capture.h"
#include "platform/audio/capture.h"
#include "platform/audio/capture_format.h"
#include "platform/audio/output_path.h"
#include "platform/audio/wav_writer.h"
#include "platform/libraries/sndfile_functions.h"
#include "platform/linux/backend.h"
#include "platform/platform.h"
#include "platform/posix/main_queue.h"
#include "platform/posix/output_claim.h"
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
    return std::make_unique<AlsaCapture>(std::move(device), alsaDeviceName(), recorder.format,
                                         recorder.path, recorder.onInterrupted);
  }
  PulseConnection& connection = sharedConnection();
  if (!connection.ready()) {
    if (connection.gaveUp()) {
      error = "sound server \"" + connection.address() + "\" did not answer within " +
              startGiveUpText();
    }
    return nullptr;
  }
  return std::make_unique<CaptureStream>(connection, chosenDevice(), recorder.format, recorder.path,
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
  if (!claimOutput(path, error)) return nullptr;
  return new Recorder{path, *format, onInterrupted, nullptr};
}

bool record(Recorder& recorder, std::string& error) {
  recorder.capture = makeCapture(recorder, error);
  if (recorder.capture != nullptr && recorder.capture->start(error)) return true;
  // A capture that broke off while it waited for its first audio (the
  // microphone went away) has queued its report: it is the reason, and the
  // main loop that would run it never will.
  runQueuedTasksNow();
  abandonOutput();
  return false;
}

// Exact zeros throughout come from no microphone that hears a room: its
// noise floor alone flips the lowest bits. They come from a muted one, or
// from a monitor of an output that played nothing.
std::string silenceCause(Recorder& recorder) {
  const WavWriter* file = recorder.capture != nullptr ? recorder.capture->writer() : nullptr;
  if (file == nullptr || file->framesWritten() == 0 || file->wroteNonZeroSample()) return {};
  if (recorder.capture->recordsAnOutput()) {
    return "every sample is exactly zero: the microphone records what an output plays (a "
           "monitor), and nothing was playing";
  }
  return "every sample is exactly zero: the microphone is muted (or its input level is at zero)";
}

void stop(Recorder& recorder) {
  if (recorder.capture != nullptr) recorder.capture->finish();
  // A capture that broke off while it finished (the disk filled up with
  // the tail) has queued its report for a main loop that will not run again.
  runQueuedTasksNow();
}

}  // namespace platform
