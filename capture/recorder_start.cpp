#include "capture/recorder_start.h"

#include <cstdint>
#include <string>

#include "app/log.h"
#include "app/state.h"

platform::Settings settings;

namespace {

platform::Settings captureSettings() {
  return {
      {std::string(platform::AVFormatIDKey), platform::kAudioFormatLinearPCM},
      {std::string(platform::AVSampleRateKey), 16000.0},
      {std::string(platform::AVNumberOfChannelsKey), std::int64_t{1}},
      {std::string(platform::AVLinearPCMBitDepthKey), std::int64_t{16}},
      {std::string(platform::AVLinearPCMIsFloatKey), false},
      {std::string(platform::AVLinearPCMIsBigEndianKey), false},
  };
}

// Runs on the main thread, from the main loop, when capture breaks off.
void reportInterruption(const std::string& reason) { log("capture interrupted: " + reason); }

}  // namespace

void startRecorder() {
  settings = captureSettings();
  log("constructing AVAudioRecorder…");
  std::string error;
  platform::Recorder* recorder =
      platform::constructRecorder(outputURL, settings, reportInterruption, error);
  if (recorder == nullptr) {
    logAndExit("recorder init failed: " + error, ExitRecorderInitFailed);
  }
  globalRecorder = recorder;
  log("AVAudioRecorder constructed; calling record()…");
  if (!platform::record(*recorder, error)) {
    // The platform's own words first, where it knows them; the fixed line
    // the parent matches on stays last.
    if (!error.empty()) log(error);
    logAndExit(
        "AVAudioRecorder.record() returned false — usually means TCC denied between probe and "
        "record(), or the audio session couldn't be acquired.",
        ExitRecordFailed);
  }
}
