// The real tool against a private PipeWire daemon reached through
// pipewire-pulse, as on most Linux desktops: a virtual microphone (a
// null-audio-sink node fed without end by a 440 Hz sine), WirePlumber
// linking the streams.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/wav_file.h"

namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;

class PipeWireMicrophone {
 public:
  PipeWireMicrophone() {
    chmod(dir_.path().c_str(), 0755);
    started_ = run("start", "--server pipewire --tone 440") == 0;
  }
  ~PipeWireMicrophone() { run("stop"); }
  bool started() const { return started_; }
  std::string server() const { return "PULSE_SERVER=unix:" + dir_ / "native"; }
  int run(const std::string& command, const std::string& options = "") const {
    const std::string line =
        std::string(TAVRIK_TESTMIC) + " " + command + " " + dir_.path() + " " + options;
    return std::system(line.c_str());
  }

 private:
  TempDir dir_;
  bool started_ = false;
};

// Milliseconds of the file before the tone is first heard (the tone peaks
// at half scale; resampler ripple and a real microphone's noise stay far
// below 300).
double leadingSilenceMs(const test::WavFile& wav) {
  const auto heard = std::find_if(wav.samples.begin(), wav.samples.end(),
                                  [](std::int16_t sample) { return std::abs(sample) > 300; });
  return static_cast<double>(heard - wav.samples.begin()) * 1000.0 / wav.sampleRate;
}

class PipeWireRecording : public testing::Test {
 protected:
  static void SetUpTestSuite() { microphone = new PipeWireMicrophone; }
  static void TearDownTestSuite() { delete microphone; }
  void SetUp() override { ASSERT_TRUE(microphone->started()); }

  // Spawns the tool, holds the button for `hold` and releases it.
  std::optional<test::WavFile> press(const std::string& name, std::chrono::milliseconds hold) {
    const std::string output = dir / name;
    ChildProcess child({TAVRIK_BIN, output}, {microphone->server()});
    std::this_thread::sleep_for(hold);
    child.sendSignal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << name << ": " << child.stderrBytes();
    const std::vector<std::string> lines = child.stderrLines();
    EXPECT_TRUE(!lines.empty() && lines.back().rfind("tavrik-mic: clean stop, ", 0) == 0)
        << name << ": " << child.stderrBytes();
    return test::readWav(output);
  }

  static PipeWireMicrophone* microphone;
  TempDir dir;
};

PipeWireMicrophone* PipeWireRecording::microphone = nullptr;

// pipewire-pulse 0.3.65 sometimes feeds a stream made the moment the
// previous recording ended nothing but zeros, while reporting it linked and
// running: measured 1 in 24 to 1 in 75 recordings before the tool checked
// for it. Each press here starts the moment the previous process exited.
TEST_F(PipeWireRecording, APressRightAfterAReleaseRecordsFromTheStart) {
  constexpr int kPresses = 20;
  std::vector<std::string> silentStarts;
  for (int i = 0; i < kPresses; ++i) {
    const std::string name = "press-" + std::to_string(i) + ".wav";
    const auto wav = press(name, 700ms);
    ASSERT_TRUE(wav) << name;
    EXPECT_TRUE(wav->consistent()) << name;
    const double lead = leadingSilenceMs(*wav);
    if (lead > 100) {
      silentStarts.push_back(name + " (" + std::to_string(lead) + " ms of " +
                             std::to_string(wav->seconds() * 1000) + ")");
    }
  }
  EXPECT_TRUE(silentStarts.empty())
      << "silent from the start: " << testing::PrintToString(silentStarts);
}

// A microphone that really delivers digital silence (muted hardware, a
// virtual source nobody plays into) is recorded as it is: the whole hold,
// no line beyond a clean stop, no retry that drops the held audio.
TEST_F(PipeWireRecording, ASilentMicrophoneIsRecordedAsSilence) {
  ASSERT_EQ(microphone->run("add-source", "quiet"), 0);
  ASSERT_EQ(
      std::system(("env " + microphone->server() + " pactl set-default-source quiet").c_str()), 0);
  const auto wav = press("quiet.wav", 1200ms);
  EXPECT_EQ(std::system(("env " + microphone->server() + " pactl set-default-source mic").c_str()),
            0);
  microphone->run("remove-source", "quiet");
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  EXPECT_GT(wav->seconds(), 0.9) << "the held silence is kept";
  EXPECT_TRUE(std::all_of(wav->samples.begin(), wav->samples.end(),
                          [](std::int16_t sample) { return sample == 0; }));
}

}  // namespace
