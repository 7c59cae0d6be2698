// The real tool against a private PulseAudio daemon whose virtual microphone
// plays a 440 Hz tone: what reaches the file, what the parent is told, and
// what happens when the server, the source or the path lets us down.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_microphone.h"
#include "tests/support/wav_file.h"

namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::startLines;
using test::TempDir;
using test::TestMicrophone;
using test::toneOf;

constexpr double kToneHz = 440;

class Recording : public testing::Test {
 protected:
  static void SetUpTestSuite() { microphone = new TestMicrophone("--tone 440"); }
  static void TearDownTestSuite() { delete microphone; }
  void SetUp() override { ASSERT_TRUE(microphone->started()); }

  ChildProcess start(const std::string& output, const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {microphone->server()};
    all.insert(all.end(), env.begin(), env.end());
    return ChildProcess({TAVRIK_BIN, output}, all);
  }

  static TestMicrophone* microphone;
  TempDir dir;
};

TestMicrophone* Recording::microphone = nullptr;

struct HoldCase {
  int signo;
  std::string reason;
  std::string fileName;
};

class HeldRecording : public Recording, public testing::WithParamInterface<HoldCase> {};

TEST_P(HeldRecording, CapturesTheToneUntilTheStop) {
  const HoldCase& c = GetParam();
  const std::string output = dir / c.fileName;
  ChildProcess child = start(output);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(1s);
  child.sendSignal(c.signo);
  ASSERT_EQ(child.wait(), 0) << child.stderrBytes();

  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_EQ(child.stderrLines(), test::cleanStopLines(output, c.reason, wav->fileBytes));

  EXPECT_TRUE(wav->consistent());
  EXPECT_EQ(wav->formatTag, 1);
  EXPECT_EQ(wav->channels, 1);
  EXPECT_EQ(wav->sampleRate, 16000u);
  EXPECT_EQ(wav->bitsPerSample, 16);
  EXPECT_GT(wav->seconds(), 0.95) << "the whole hold is in the file";
  EXPECT_NEAR(toneOf(*wav), kToneHz, 3);
}

INSTANTIATE_TEST_SUITE_P(Stops, HeldRecording,
                         testing::Values(HoldCase{SIGTERM, "SIGTERM", "out.wav"},
                                         HoldCase{SIGINT, "SIGINT", "OUT.WAV"}));

TEST_F(Recording, AFileDeletedWhileRecordingIsMeasuredAsMissing) {
  const std::string output = dir / "gone.wav";
  ChildProcess child = start(output);
  ASSERT_TRUE(child.waitForOutput("recording started\n"));
  ASSERT_EQ(unlink(output.c_str()), 0);
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 5);
  const auto lines = child.stderrLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "tavrik-mic: post-stop file size=-1 bytes");
}

TEST_F(Recording, AKilledRecordingIsStillAValidFile) {
  const std::string output = dir / "killed.wav";
  ChildProcess child = start(output);
  ASSERT_TRUE(child.waitForOutput("recording started\n"));
  std::this_thread::sleep_for(1s);
  child.sendSignal(SIGKILL);
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  EXPECT_GE(wav->seconds(), 0.8);
  EXPECT_NEAR(toneOf(*wav), kToneHz, 3);
}

struct BadPath {
  std::string name;
  std::string relative;
  std::string reason;
};

class UnwritablePath : public Recording, public testing::WithParamInterface<BadPath> {};

TEST_P(UnwritablePath, FailsConstructionAndCreatesNothing) {
  std::filesystem::create_directory(dir / "dir.wav");
  const std::string output = dir / GetParam().relative;
  ChildProcess child = start(output);
  EXPECT_EQ(child.wait(), 4);
  std::vector<std::string> expected = startLines(output);
  expected.resize(3);
  std::string reason = GetParam().reason;
  reason.replace(reason.find('%'), 1, output);
  expected.push_back("tavrik-mic: recorder init failed: " + reason);
  EXPECT_EQ(child.stderrLines(), expected);
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"dir.wav"});
  EXPECT_TRUE(std::filesystem::is_empty(dir / "dir.wav"));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnwritablePath,
    testing::Values(
        BadPath{"Mp3", "out.mp3",
                "unsupported file type for \"%\": only .wav (or .wave) files can be recorded"},
        BadPath{"MissingDirectory", "missing/out.wav",
                "cannot write \"%\": No such file or directory"},
        BadPath{"Directory", "dir.wav", "cannot write \"%\": Is a directory"}),
    [](const testing::TestParamInfo<BadPath>& info) { return info.param.name; });

TEST_F(Recording, AMissingDefaultSourceFailsToStart) {
  const std::string output = dir / "out.wav";
  ChildProcess child = start(output, {"PULSE_SOURCE=no-such-source"});
  EXPECT_EQ(child.wait(), 3);
  std::vector<std::string> expected = startLines(output);
  expected.back() =
      "tavrik-mic: AVAudioRecorder.record() returned false — usually means TCC denied between "
      "probe and record(), or the audio session couldn't be acquired.";
  EXPECT_EQ(child.stderrLines(), expected);
  EXPECT_FALSE(test::fileExists(output));
}

TEST(NoServer, StatusIsUnknownAndRecordingCannotStart) {
  TempDir dir;
  const std::string output = dir / "out.wav";
  ChildProcess child({TAVRIK_BIN, output}, {"PULSE_SERVER=unix:" + dir / "nobody-listens"});
  EXPECT_EQ(child.wait(), 3);
  EXPECT_EQ(
      child.stderrLines(),
      (std::vector<std::string>{
          "tavrik-mic: starting (output=" + output + ")", "tavrik-mic: TCC mic auth=-1 (unknown)",
          "tavrik-mic: unknown TCC auth status (-1); proceeding anyway.",
          "tavrik-mic: constructing AVAudioRecorder…",
          "tavrik-mic: AVAudioRecorder constructed; calling record()…",
          "tavrik-mic: AVAudioRecorder.record() returned false — usually means TCC denied "
          "between probe and record(), or the audio session couldn't be acquired."}));
}

TEST(SilentSource, AHeaderOnlyFileEndsWithStatus6) {
  TestMicrophone pipe("--source pipe");
  ASSERT_TRUE(pipe.started());
  TempDir dir;
  const std::string output = dir / "out.wav";
  ChildProcess child({TAVRIK_BIN, output}, {pipe.server()});
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(300ms);
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 6);
  const auto lines = child.stderrLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "tavrik-mic: post-stop file size=44 bytes");
  EXPECT_EQ(lines.back().rfind("tavrik-mic: empty WAV (44 bytes — header only)", 0), 0u)
      << lines.back();
}

TEST(ServerLoss, IsReportedOnceAndWhatWasCapturedStays) {
  TestMicrophone doomed("--tone 440");
  ASSERT_TRUE(doomed.started());
  TempDir dir;
  const std::string output = dir / "out.wav";
  ChildProcess child({TAVRIK_BIN, output}, {doomed.server()});
  ASSERT_TRUE(child.waitForOutput("recording started\n"));
  std::this_thread::sleep_for(500ms);
  doomed.killDaemon();
  ASSERT_TRUE(child.waitForOutput("capture interrupted: ")) << child.stderrBytes();
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  EXPECT_GE(wav->seconds(), 0.4);
  const auto lines = child.stderrLines();
  ASSERT_EQ(lines.size(), 9u) << child.stderrBytes();
  EXPECT_EQ(lines[5],
            "tavrik-mic: capture interrupted: the sound server ended the recording (Connection "
            "terminated)");
  EXPECT_EQ(lines[8],
            "tavrik-mic: clean stop, " + std::to_string(wav->fileBytes) + " bytes captured");
}

// A server that hangs (stopped, not dead) answers nothing at the stop; the
// verdict must not wait for it (libpulse itself gives up only after 30 s).
TEST(ServerLoss, AHungServerDoesNotHoldUpTheStop) {
  TestMicrophone frozen("--tone 440");
  ASSERT_TRUE(frozen.started());
  TempDir dir;
  const std::string output = dir / "out.wav";
  ChildProcess child({TAVRIK_BIN, output}, {frozen.server()});
  ASSERT_TRUE(child.waitForOutput("recording started\n"));
  std::this_thread::sleep_for(300ms);
  frozen.freezeDaemon();
  child.sendSignal(SIGTERM);
  const int status = child.wait(20s);
  frozen.thawDaemon();
  EXPECT_EQ(status, 0) << child.stderrBytes();
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
}

// The daemon lets in any client of its own user through the socket's
// credentials; another user without the cookie is turned away.
TEST(AccessControl, AClientTheServerRefusesIsDenied) {
  TestMicrophone guarded("--auth cookie");
  ASSERT_TRUE(guarded.started());
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string tool = dir / "tavrik-mic";
  std::filesystem::copy_file(TAVRIK_BIN, tool);
  ChildProcess child(
      {"runuser", "-u", "nobody", "--", "env", guarded.server(), tool, dir / "out.wav"});
  EXPECT_EQ(child.wait(), 7);
  const auto lines = child.stderrLines();
  ASSERT_EQ(lines.size(), 3u) << child.stderrBytes();
  EXPECT_EQ(lines[1], "tavrik-mic: TCC mic auth=2 (denied)");
  EXPECT_EQ(lines[2].rfind("tavrik-mic: microphone access denied for the parent process.", 0), 0u);
}

}  // namespace
