// The recorder on Linux: the sound server's default source, written to a
// WAV file. This file and authorization.cpp are where the sound system is
// chosen.
#include <memory>

#include "platform/audio/capture.h"
#include "platform/audio/capture_format.h"
#include "platform/audio/output_path.h"
#include "platform/platform.h"
#include "platform/pulse/capture_stream.h"
#include "platform/pulse/connection.h"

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

bool record(Recorder& recorder) {
  PulseConnection& connection = sharedConnection();
  if (!connection.ready()) return false;
  recorder.capture = std::make_unique<CaptureStream>(connection, recorder.format, recorder.path,
                                                     recorder.onInterrupted);
  return recorder.capture->start();
}

void stop(Recorder& recorder) {
  if (recorder.capture != nullptr) recorder.capture->finish();
}

}  // namespace platform
