// What Windows does and Wine cannot be made to do, through the fault
// switch of the tests' Windows tool (tavrik-mic-faults.exe, built beside
// tavrik-mic.exe; platform/windows/faults.h): the privacy setting's
// E_ACCESSDENIED at either open, no capture endpoint, an unplugged one,
// and a microphone lost mid-recording. The audio stack is otherwise the
// real one, recording the private microphone under Wine.
//
// Skipped, with the reason, where wine64 or the exes are missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_microphone.h"
#include "tests/support/wav_file.h"
#include "tests/support/wine.h"

namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::Input;
using test::TempDir;
using test::TestMicrophone;
using test::windowsPath;

// The tests' tool sits beside the release one in the Windows build folder.
std::string faultsExe() {
  const std::string release = TAVRIK_WINDOWS_EXE;
  const size_t slash = release.rfind('/');
  return release.substr(0, slash == std::string::npos ? 0 : slash + 1) + "tavrik-mic-faults.exe";
}

std::string whyNot() {
  if (std::string(TAVRIK_WINDOWS_EXE).empty()) {
    return "no Windows build given: configure with -DTAVRIK_WINDOWS_EXE=PATH (tests/run.sh "
           "cross-builds one when the mingw-w64 toolchain is installed)";
  }
  if (!test::fileExists(faultsExe())) return faultsExe() + " does not exist";
  return test::Wine::unavailable();
}

const std::string kRecordFailed =
    "tavrik-mic: AVAudioRecorder.record() returned false — usually means TCC denied between "
    "probe and record(), or the audio session couldn't be acquired.";

const std::string kDenied =
    "tavrik-mic: microphone access denied for the parent process. Grant your editor access in "
    "System Settings → Privacy & Security → Microphone, then fully quit and reopen the editor "
    "(Cmd+Q, not just window close).";

class WindowsFaults : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!whyNot().empty()) return;
    wine_ = new test::Wine(TAVRIK_WINE_PREFIX);
    started_ = wine_->start(failure_);
  }
  static void TearDownTestSuite() {
    if (started_) wine_->stop();
  }
  void SetUp() override {
    if (const std::string why = whyNot(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(started_) << failure_;
    microphone().usable();  // else failed or skipped
  }

  static TestMicrophone& microphone() {
    static TestMicrophone tone("--tone 440");
    return tone;
  }

  // The tests' tool recording `operand` with `fault` switched on, its stdin
  // a pipe we hold.
  std::unique_ptr<ChildProcess> start(const std::string& fault, const std::string& operand,
                                      const std::vector<std::string>& more = {}) {
    std::vector<std::string> env = wine_->environment();
    env.push_back(microphone().server());
    env.push_back("TAVRIK_WASAPI_FAULT=" + fault);
    env.insert(env.end(), more.begin(), more.end());
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{test::Wine::loader(), faultsExe(), operand}, env, "", Input::Pipe);
  }

  // The tests' tool listing the microphones into `out` with `fault` on.
  std::unique_ptr<ChildProcess> list(const std::string& fault, const std::string& out) {
    std::vector<std::string> env = wine_->environment();
    env.push_back(microphone().server());
    env.push_back("TAVRIK_WASAPI_FAULT=" + fault);
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$1\" --list-devices >\"$2\"",
                                 test::Wine::loader(), faultsExe(), out},
        env);
  }

  TempDir dir;

 private:
  static inline test::Wine* wine_ = nullptr;
  static inline bool started_ = false;
  static inline std::string failure_;
};

// A refusal at start-up: the status, the lines after the first one, and no
// file at all.
struct RefusalCase {
  std::string fault;
  int status;
  std::vector<std::string> lines;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.fault; }

// The lines of an unknown authorization status whose recorder start then
// fails with `cause`.
std::vector<std::string> unknownThen(const std::string& cause) {
  return {"tavrik-mic: TCC mic auth=-1 (unknown)",
          "tavrik-mic: unknown TCC auth status (-1); proceeding anyway.",
          "tavrik-mic: constructing AVAudioRecorder…",
          "tavrik-mic: AVAudioRecorder constructed; calling record()…",
          "tavrik-mic: " + cause,
          kRecordFailed};
}

class Refusal : public WindowsFaults, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, EndsWithItsStatusAndLinesAndNoFile) {
  const RefusalCase& c = GetParam();
  const std::string file = dir / "out.wav";
  const auto child = start(c.fault, windowsPath(file));
  EXPECT_EQ(child->wait(), c.status) << child->stderrBytes();
  std::vector<std::string> expected = {"tavrik-mic: starting (output=" + windowsPath(file) + ")"};
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  EXPECT_EQ(child->stderrLines(), expected);
  EXPECT_FALSE(test::fileExists(file));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Refusal,
    testing::Values(
        // The privacy setting: the gate's denial, whichever open Windows
        // refuses.
        RefusalCase{"activate-denied", 7, {"tavrik-mic: TCC mic auth=2 (denied)", kDenied}},
        RefusalCase{"initialize-denied", 7, {"tavrik-mic: TCC mic auth=2 (denied)", kDenied}},
        RefusalCase{
            "no-endpoint", 3,
            unknownThen("no microphone: Windows has no default recording device (0x80070490)")},
        RefusalCase{"unplugged", 3,
                    unknownThen("the default microphone is unplugged or disabled (0x88890004)")}),
    [](const testing::TestParamInfo<RefusalCase>& info) {
      std::string name = info.param.fault;
      std::erase(name, '-');
      return name;
    });

// A path of 260 characters or more, which the tests' tool refuses in its
// plain form as Windows does (Wine does not): every file call on it, the
// folder's check, the claim, the size after the stop, goes through its
// \\?\ form, and the lines show the operand as given.
TEST_F(WindowsFaults, ALongPathIsRecordedAndMeasured) {
  std::string folder = dir.path();
  for (int i = 0; i < 12; ++i) folder += "/" + std::string(20, static_cast<char>('a' + i));
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/rec.wav";
  ASSERT_GE(windowsPath(file).size(), 260u);
  const auto child = start("", windowsPath(file));
  ASSERT_TRUE(child->waitForOutput("recording started\n")) << child->stderrBytes();
  std::this_thread::sleep_for(300ms);
  child->closeStdin();
  ASSERT_EQ(child->wait(), 0) << child->stderrBytes();
  const auto wav = test::readWav(file);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  EXPECT_EQ(child->stderrLines(),
            test::cleanStopLines(windowsPath(file), "SIGTERM", wav->fileBytes));
}

// The audio client let go of at the end of the capture, its last
// reference (and the capture client's, which shares its count): the
// stream's threads in the audio stack end before the exit instead of being
// killed inside it, which under Wine can crash the process after the
// verdict. Seen in the tests' tool's log, the count left by the release.
TEST_F(WindowsFaults, TheAudioClientIsReleasedAtTheEndOfTheCapture) {
  const std::string file = dir / "out.wav";
  const std::string log = dir / "released";
  const auto child =
      start("", windowsPath(file), {"TAVRIK_WASAPI_RELEASE_LOG=" + windowsPath(log)});
  ASSERT_TRUE(child->waitForOutput("recording started\n")) << child->stderrBytes();
  std::this_thread::sleep_for(300ms);
  child->closeStdin();
  ASSERT_EQ(child->wait(), 0) << child->stderrBytes();
  EXPECT_EQ(test::fileExists(log) ? test::readFile(log) : "no release", "0\n");
}

// A listing that fails (EnumAudioEndpoints refused): its line, status 3,
// and nothing on standard output, where a parent would read devices.
TEST_F(WindowsFaults, AListingThatFailsSaysWhyAndListsNothing) {
  const std::string out = dir / "stdout";
  const auto child = list("list-fails", out);
  EXPECT_EQ(child->wait(), 3) << child->stderrBytes();
  EXPECT_EQ(test::readFile(out), "");
  EXPECT_EQ(child->stderrLines(),
            std::vector<std::string>{"tavrik-mic: cannot list the microphones (0x8007000E)"});
}

// The microphone lost 300 ms into the capture: the interruption line once,
// as soon as it happens (before any stop), then at the stop a clean verdict
// on a valid file that holds the audio from before the loss and nothing
// after it.
TEST_F(WindowsFaults, ADeviceLostMidRecordingKeepsTheFile) {
  const std::string file = dir / "out.wav";
  const auto child = start("invalidated-after=300", windowsPath(file));
  const std::string lost =
      "tavrik-mic: capture interrupted: the microphone went away (unplugged, disabled or changed) "
      "(0x88890004)";
  ASSERT_TRUE(child->waitForOutput(lost)) << child->stderrBytes();
  const auto afterLoss = test::readWav(file);
  std::this_thread::sleep_for(500ms);  // a capture that went on would grow the file meanwhile
  child->closeStdin();
  EXPECT_EQ(child->wait(), 0) << child->stderrBytes();

  const auto wav = test::readWav(file);
  ASSERT_TRUE(wav.has_value() && afterLoss.has_value());
  EXPECT_TRUE(wav->consistent());
  EXPECT_EQ(wav->samples.size(), afterLoss->samples.size()) << "nothing written after the loss";
  EXPECT_GE(wav->seconds(), 0.2) << "the audio from before the loss is kept";

  std::vector<std::string> expected =
      test::cleanStopLines(windowsPath(file), "SIGTERM", wav->fileBytes);
  expected.insert(expected.begin() + 5, lost);
  EXPECT_EQ(child->stderrLines(), expected);
}

// Audio the engine dropped (4000 frames, 250 ms, 300 ms into the capture):
// the file keeps the recording's length, the lost stretch as silence of
// exactly that length between the tone before and after it.
TEST_F(WindowsFaults, AnOverrunIsSilenceOfTheLostLength) {
  const std::string file = dir / "out.wav";
  const auto child = start("overrun-after=300:4000", windowsPath(file));
  ASSERT_TRUE(child->waitForOutput("recording started\n")) << child->stderrBytes();
  std::this_thread::sleep_for(1s);
  child->closeStdin();
  ASSERT_EQ(child->wait(), 0) << child->stderrBytes();
  const auto wav = test::readWav(file);
  ASSERT_TRUE(wav.has_value());
  EXPECT_TRUE(wav->consistent());

  // The tone has no run of even 10 zero samples; the filled stretch is one.
  std::vector<std::pair<size_t, size_t>> silences;  // start, length
  size_t run = 0;
  for (size_t i = 0; i <= wav->samples.size(); ++i) {
    if (i < wav->samples.size() && wav->samples[i] == 0) {
      ++run;
      continue;
    }
    if (run >= 10) silences.emplace_back(i - run, run);
    run = 0;
  }
  ASSERT_EQ(silences.size(), 1u) << "one silence where the audio was lost";
  EXPECT_EQ(silences[0].second, 4000u);
  EXPECT_GT(silences[0].first, 0u) << "the tone before it";
  EXPECT_LT(silences[0].first + silences[0].second, wav->samples.size()) << "the tone after it";
}

// Packets the engine flags silent from 300 ms into the capture on (a muted
// endpoint, a device between streams): their data is not audio and must
// be written as zeros, though here it still holds the tone.
TEST_F(WindowsFaults, PacketsFlaggedSilentAreWrittenAsSilence) {
  const std::string file = dir / "out.wav";
  const auto child = start("silent-after=300", windowsPath(file));
  ASSERT_TRUE(child->waitForOutput("recording started\n")) << child->stderrBytes();
  std::this_thread::sleep_for(1s);
  child->closeStdin();
  ASSERT_EQ(child->wait(), 0) << child->stderrBytes();
  const auto wav = test::readWav(file);
  ASSERT_TRUE(wav.has_value());
  EXPECT_TRUE(wav->consistent());
  EXPECT_GE(wav->seconds(), 0.9) << "the silence keeps the recording's length";
  // The tone up to the first silent packet, zeros from it to the end.
  const auto toneEnds = std::find_if(wav->samples.rbegin(), wav->samples.rend(),
                                     [](std::int16_t sample) { return sample != 0; });
  const size_t toneSamples = wav->samples.rend() - toneEnds;
  EXPECT_GE(toneSamples, 16000u * 2 / 10) << "the tone before the fault";
  EXPECT_LE(toneSamples, 16000u * 8 / 10) << "nothing but zeros after it";
  EXPECT_GE(wav->samples.size() - toneSamples, 16000u * 4 / 10) << "the flagged packets as zeros";
}

// A device that hands its packets over 100 ms after it captured them (a
// USB or Bluetooth microphone; Wine's hands them over at once), its
// stream's latency saying so: the stop must wait for the audio captured
// before it that is still on its way, or the file lacks its last 100 ms.
TEST_F(WindowsFaults, TheStopWaitsForAudioStillOnItsWay) {
  const std::string file = dir / "out.wav";
  const auto child = start("late=100", windowsPath(file));
  ASSERT_TRUE(child->waitForOutput("recording started\n")) << child->stderrBytes();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const double held =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  child->closeStdin();
  ASSERT_EQ(child->wait(), 0) << child->stderrBytes();
  const auto wav = test::readWav(file);
  ASSERT_TRUE(wav.has_value());
  EXPECT_TRUE(wav->consistent());
  EXPECT_GE(wav->seconds(), held - 0.02) << "the audio on its way at the stop is in the file";
}

// A device whose first packet comes 500 ms after the start (a Bluetooth
// headset switching profile): "recording started" waits for it, so the
// file already holds audio when the line comes, and the file begins with
// the device's first sample: the audio from before the line is kept.
TEST_F(WindowsFaults, RecordingStartsOnceTheFirstAudioIsInTheFile) {
  const std::string file = dir / "out.wav";
  const auto child = start("late=500", windowsPath(file));
  ASSERT_TRUE(child->waitForOutput("recording started\n")) << child->stderrBytes();
  const auto atLine = test::readWav(file);
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const double held =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  child->closeStdin();
  ASSERT_EQ(child->wait(), 0) << child->stderrBytes();
  ASSERT_TRUE(atLine.has_value());
  EXPECT_GT(atLine->samples.size(), 0u) << "the line came before the first audio";
  const auto wav = test::readWav(file);
  ASSERT_TRUE(wav.has_value());
  EXPECT_TRUE(wav->consistent());
  EXPECT_GE(wav->seconds(), held + 0.4) << "the audio the device captured before the line";
}

// A stop while the tool waits for a device that is late by more than the
// start-up patience: answered at once with the header-only file.
TEST_F(WindowsFaults, AStopWhileTheFirstAudioIsLateIsAnsweredAtOnce) {
  const std::string file = dir / "out.wav";
  const auto child = start("late=3000", windowsPath(file));
  ASSERT_TRUE(child->waitForOutput("calling record()…\n")) << child->stderrBytes();
  std::this_thread::sleep_for(300ms);
  const auto stopped = std::chrono::steady_clock::now();
  child->closeStdin();
  EXPECT_EQ(child->wait(), 6) << child->stderrBytes();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s) << "the stop waited for the audio";
  const auto wav = test::readWav(file);
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(wav->fileBytes, 44u);
  EXPECT_EQ(child->stderrBytes().find("recording started"), std::string::npos);
}

}  // namespace
