// The real tool on a PipeWire desktop's sound stack: a private PipeWire
// daemon, WirePlumber and pipewire-pulse, whose virtual microphone plays a
// 440 Hz tone through a graph that runs one 21 ms quantum per cycle. Audio
// sits in that graph and in pipewire-pulse's buffers when the stop comes,
// so the wait for the tail is exercised here as it is on a user's desktop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_microphone.h"
#include "tests/support/wav_file.h"

namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;
using test::TestMicrophone;

constexpr double kToneHz = 440;
constexpr int kOtherToneHz = 880;  // a second microphone, told apart by its tone
constexpr std::uint32_t kRate = 16000;

std::unique_ptr<TestMicrophone> pipewireMicrophone() {
  return std::make_unique<TestMicrophone>("--server pipewire --tone 440");
}

ChildProcess record(const TestMicrophone& microphone, const std::string& output) {
  return ChildProcess({TAVRIK_BIN, output}, {microphone.server()});
}

// pw-cli kept open: a command sent to it takes effect within a quantum,
// where a new client (fork, exec, connect) would take tens of ms. At the
// end of its input pw-cli spins rather than exit, so it is killed.
class PipeWireCommandLine {
 public:
  explicit PipeWireCommandLine(const TestMicrophone& microphone) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string runtime = "PIPEWIRE_RUNTIME_DIR=" + microphone.pipewireRuntime();
    char* argv[] = {const_cast<char*>("pw-cli"), nullptr};
    char* envp[] = {const_cast<char*>(runtime.c_str()), nullptr};
    if (posix_spawnp(&pid_, "pw-cli", &actions, nullptr, argv, envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(ends[0]);
    input_ = ends[1];
  }
  // pw-cli carries out what it was sent before it sees the end of its
  // input: a last unmute reaches the microphone instead of dying with it.
  ~PipeWireCommandLine() {
    if (input_ >= 0) close(input_);
    if (pid_ <= 0) return;
    for (int tries = 0; tries < 200; ++tries) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  PipeWireCommandLine(const PipeWireCommandLine&) = delete;
  PipeWireCommandLine& operator=(const PipeWireCommandLine&) = delete;

  bool send(const std::string& command) {
    const std::string line = command + "\n";
    return pid_ > 0 && write(input_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  bool mute(bool on) {
    return send(std::string("set-param mic Props { mute: ") + (on ? "true" : "false") + " }");
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

class PipeWireRecording : public testing::Test {
 protected:
  static void SetUpTestSuite() { microphone = pipewireMicrophone().release(); }
  static void TearDownTestSuite() { delete microphone; }
  void SetUp() override { ASSERT_TRUE(microphone->started()); }

  static TestMicrophone* microphone;
  TempDir dir;
};

TestMicrophone* PipeWireRecording::microphone = nullptr;

struct HoldCase {
  std::string name;
  int signo;
  std::string reason;
  std::chrono::milliseconds hold;
};

class HeldPipeWireRecording : public PipeWireRecording,
                              public testing::WithParamInterface<HoldCase> {};

TEST_P(HeldPipeWireRecording, CapturesTheToneUntilTheStop) {
  const HoldCase& c = GetParam();
  const std::string output = dir / "out.wav";
  ChildProcess child = record(*microphone, output);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(c.hold);
  child.sendSignal(c.signo);
  ASSERT_EQ(child.wait(), 0) << child.stderrBytes();

  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_EQ(child.stderrLines(), test::cleanStopLines(output, c.reason, wav->fileBytes));
  EXPECT_TRUE(wav->consistent());
  EXPECT_EQ(wav->formatTag, 1);
  EXPECT_EQ(wav->channels, 1);
  EXPECT_EQ(wav->sampleRate, kRate);
  EXPECT_EQ(wav->bitsPerSample, 16);
  // "recording started" comes after the stream is up: the whole hold is in.
  EXPECT_GT(wav->seconds(), std::chrono::duration<double>(c.hold).count() - 0.02);
  EXPECT_GT(test::toneShare(wav->samples, kRate, kToneHz), 0.9);
}

INSTANTIATE_TEST_SUITE_P(Stops, HeldPipeWireRecording,
                         testing::Values(HoldCase{"Sigterm1s", SIGTERM, "SIGTERM", 1000ms},
                                         HoldCase{"Sigint300ms", SIGINT, "SIGINT", 300ms}),
                         [](const testing::TestParamInfo<HoldCase>& info) {
                           return info.param.name;
                         });

// pipewire-pulse asks the whole graph for the latency a record stream's
// fragment implies: a small one drops everything the user hears to a
// 256-frame quantum. pw-profiler logs each cycle's quantum (4th column, µs).
TEST_F(PipeWireRecording, LeavesTheGraphAtItsDefaultQuantum) {
  const std::string output = dir / "out.wav";
  ChildProcess child = record(*microphone, output);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  const std::string log = dir / "profiler.log";
  // In the test's folder: pw-profiler leaves its plot scripts where it runs.
  microphone->client("cd " + dir.path() + " && timeout -s INT 2 pw-profiler -o " + log);
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);

  std::istringstream lines(test::readFile(log));
  std::vector<long> quanta;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    long column[4] = {};
    if (fields >> column[0] >> column[1] >> column[2] >> column[3]) quanta.push_back(column[3]);
  }
  ASSERT_GT(quanta.size(), 5u) << "pw-profiler saw no cycles";
  EXPECT_GE(*std::min_element(quanta.begin(), quanta.end()), 21000)
      << "the graph ran a quantum below 1024 frames at 48 kHz while recording";
}

// The tone is muted at a known moment and the stop comes kQuietMs later:
// the file must end that long after the mute, for audio captured before the
// stop is still in the graph and in pipewire-pulse when the signal comes.
// The graph hands audio over a quantum (21.3 ms) at a time, so the quiet end
// of the file is a whole number of quanta: the mute lands on the next one,
// and the quantum under way at the stop is not over yet. Anything shorter
// was dropped. How much was still in pipewire-pulse depends on where its
// 40 ms fragment stood at the stop, so the test records several times.
TEST_F(PipeWireRecording, KeepsTheAudioInFlightAtTheStop) {
  constexpr int kQuietMs = 200;
  constexpr double kQuantumMs = 1024 * 1000.0 / 48000;
  constexpr double kShortestQuietMs = kQuietMs - 2 * kQuantumMs - 5;
  PipeWireCommandLine cli(*microphone);
  for (int run = 0; run < 8; ++run) {
    ASSERT_TRUE(cli.mute(false));
    const std::string output = dir / ("out" + std::to_string(run) + ".wav");
    ChildProcess child = record(*microphone, output);
    ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(cli.mute(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    child.sendSignal(SIGTERM);
    ASSERT_EQ(child.wait(), 0) << child.stderrBytes();

    const auto wav = test::readWav(output);
    ASSERT_TRUE(wav);
    const double quietMs = 1000.0 * test::trailingQuiet(wav->samples, 200) / kRate;
    EXPECT_GE(quietMs, kShortestQuietMs)
        << "run " << run << ": the file ends before the stop: the audio in flight was dropped";
    // The wait may take in the quantum under way at the stop, after it.
    EXPECT_LE(quietMs, kQuietMs + 2 * kQuantumMs) << "run " << run << ": more quiet than there was";
  }
  cli.mute(false);
}

// A microphone of its own, in the state testmic.sh leaves it: nothing an
// earlier test did to the shared one (a mute, another default) carries over.
class FreshPipeWireMicrophone : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(microphone->started()); }

  std::unique_ptr<TestMicrophone> microphone = pipewireMicrophone();
  TempDir dir;
};

// Milliseconds of the file before the tone is first heard (it peaks at
// half scale; resampler ripple stays far below 300).
double leadingSilenceMs(const test::WavFile& wav) {
  const auto heard = std::find_if(wav.samples.begin(), wav.samples.end(),
                                  [](std::int16_t sample) { return std::abs(sample) > 300; });
  return static_cast<double>(heard - wav.samples.begin()) * 1000.0 / wav.sampleRate;
}

// A press the moment the previous recording's process exited, as a user
// who releases and presses again at once: every file holds the tone from
// its start. With a 10 ms fragment each press switched the graph's quantum
// down and each release back up, and now and then the graph's input went
// silent for a whole recording (3 in 311 presses on this microphone).
TEST_F(FreshPipeWireMicrophone, APressRightAfterAReleaseRecordsFromTheStart) {
  std::vector<std::string> silentStarts;
  for (int press = 0; press < 20; ++press) {
    std::ostringstream name;
    name << "press-" << press << ".wav";
    const std::string output = dir / name.str();
    ChildProcess child = record(*microphone, output);
    std::this_thread::sleep_for(700ms);
    child.sendSignal(SIGTERM);
    ASSERT_EQ(child.wait(), 0) << child.stderrBytes();
    const auto wav = test::readWav(output);
    ASSERT_TRUE(wav) << output;
    EXPECT_EQ(child.stderrLines(), test::cleanStopLines(output, "SIGTERM", wav->fileBytes));
    if (leadingSilenceMs(*wav) > 100) {
      std::ostringstream silent;
      silent << "press " << press << ": " << leadingSilenceMs(*wav) << " of "
             << wav->seconds() * 1000 << " ms";
      silentStarts.push_back(silent.str());
    }
  }
  EXPECT_TRUE(silentStarts.empty()) << testing::PrintToString(silentStarts);
}

// A microphone that delivers digital silence (muted hardware, a virtual
// source nobody plays into) is recorded as it is: the whole hold, a clean
// stop, no line about it.
TEST_F(FreshPipeWireMicrophone, ASilentMicrophoneIsRecordedAsSilence) {
  ASSERT_TRUE(microphone->addSource("quiet", 0));
  ASSERT_EQ(microphone->client("pactl set-default-source quiet"), 0);
  const std::string output = dir / "quiet.wav";
  ChildProcess child = record(*microphone, output);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(1s);
  child.sendSignal(SIGTERM);
  ASSERT_EQ(child.wait(), 0) << child.stderrBytes();

  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_EQ(child.stderrLines(), test::cleanStopLines(output, "SIGTERM", wav->fileBytes));
  EXPECT_GT(wav->seconds(), 0.9) << "the held silence is kept";
  EXPECT_TRUE(std::all_of(wav->samples.begin(), wav->samples.end(),
                          [](std::int16_t sample) { return sample == 0; }));
}

// Each source event gets a microphone of its own with a second one beside
// it (880 Hz), so that a recording carried over to it would show.
class PipeWireSourceEvent : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(microphone->started());
    ASSERT_TRUE(microphone->addSource("other", kOtherToneHz));
  }

  std::unique_ptr<TestMicrophone> microphone = pipewireMicrophone();
  TempDir dir;
};

TEST_F(PipeWireSourceEvent, ASuspendedMicrophoneWakesForTheRecording) {
  ASSERT_EQ(microphone->client("pactl suspend-source mic 1"), 0);
  const std::string output = dir / "out.wav";
  ChildProcess child = record(*microphone, output);
  ASSERT_TRUE(child.waitForOutput("recording started\n", 5s)) << child.stderrBytes();
  std::this_thread::sleep_for(1s);
  child.sendSignal(SIGTERM);
  ASSERT_EQ(child.wait(5s), 0) << child.stderrBytes();

  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_EQ(child.stderrLines(), test::cleanStopLines(output, "SIGTERM", wav->fileBytes));
  EXPECT_GT(wav->seconds(), 0.9);
  EXPECT_GT(test::toneShare(wav->samples, kRate, kToneHz), 0.9);
}

TEST_F(PipeWireSourceEvent, ANewDefaultMicrophoneDoesNotTakeOverTheRecording) {
  const std::string output = dir / "out.wav";
  ChildProcess child = record(*microphone, output);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(microphone->client("pactl set-default-source other"), 0);
  std::this_thread::sleep_for(600ms);
  child.sendSignal(SIGTERM);
  ASSERT_EQ(child.wait(), 0) << child.stderrBytes();

  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_EQ(child.stderrLines(), test::cleanStopLines(output, "SIGTERM", wav->fileBytes));
  EXPECT_GT(wav->seconds(), 0.98) << "nothing lost across the change";
  EXPECT_GT(test::toneShare(wav->samples, kRate, kToneHz), 0.9);
  EXPECT_LT(test::toneShare(wav->samples, kRate, kOtherToneHz), 0.01)
      << "only the microphone it started with";
}

TEST_F(PipeWireSourceEvent, AMicrophoneThatGoesAwayIsReportedNotReplaced) {
  const std::string output = dir / "out.wav";
  ChildProcess child = record(*microphone, output);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(500ms);
  const auto removing = std::chrono::steady_clock::now();
  ASSERT_TRUE(microphone->removeSource("mic"));
  // testmic.sh looks the node up and destroys it with pw-cli: that takes a
  // while on a busy machine, and the microphone is gone by its end.
  const double removedAfter =
      0.5 + std::chrono::duration<double>(std::chrono::steady_clock::now() - removing).count();
  ASSERT_TRUE(child.waitForOutput("capture interrupted: ")) << child.stderrBytes();
  std::this_thread::sleep_for(500ms);  // long enough for a switch to show in the file
  child.sendSignal(SIGTERM);
  ASSERT_EQ(child.wait(), 0) << child.stderrBytes();

  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  std::vector<std::string> expected = test::cleanStopLines(output, "SIGTERM", wav->fileBytes);
  expected.insert(expected.begin() + 5,
                  "tavrik-mic: capture interrupted: the microphone went away (Entity killed)");
  EXPECT_EQ(child.stderrLines(), expected);
  EXPECT_GT(wav->seconds(), 0.4) << "the audio until the microphone went away is kept";
  EXPECT_LT(wav->seconds(), removedAfter + 0.1) << "nothing recorded after it went away";
  EXPECT_LT(test::toneShare(wav->samples, kRate, kOtherToneHz), 0.01)
      << "never the other microphone";
}

}  // namespace
