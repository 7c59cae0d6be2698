// The real tool against a private PulseAudio daemon whose virtual microphone
// plays a 440 Hz tone: what reaches the file, what the parent is told, and
// what happens when the server, the source or the path lets us down. Two
// kinds of microphone: a null sink's monitor, whose audio is there before
// its time (negative latency), and the latent one, PulseAudio's ALSA source
// with 25 ms periods, whose audio arrives late, as a sound card's does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/fault_env.h"
#include "tests/support/test_microphone.h"
#include "tests/support/tone_switch.h"
#include "tests/support/wav_file.h"

namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::startLines;
using test::TempDir;
using test::TestMicrophone;
using test::toneOf;
using test::withFaults;

constexpr double kToneHz = 440;

enum class MicKind { Monitor, Latent };

std::string nameOf(MicKind kind) { return kind == MicKind::Latent ? "Latent" : "Monitor"; }

std::string optionsFor(MicKind kind) {
  return kind == MicKind::Latent ? "--tone 440 --cli --source latent" : "--tone 440 --cli";
}

// One microphone of each kind serves every test that leaves it as it found it.
TestMicrophone& sharedMicrophone(MicKind kind) {
  if (kind == MicKind::Latent) {
    static TestMicrophone latent(optionsFor(MicKind::Latent));
    return latent;
  }
  static TestMicrophone monitor(optionsFor(MicKind::Monitor));
  return monitor;
}

class Recording : public testing::Test {
 protected:
  void SetUp() override { microphone().usable(); }  // else failed or skipped
  virtual MicKind kind() const { return MicKind::Monitor; }
  TestMicrophone& microphone() const { return sharedMicrophone(kind()); }

  ChildProcess start(const std::string& output, const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {microphone().server()};
    all.insert(all.end(), env.begin(), env.end());
    return ChildProcess({TAVRIK_BIN, output}, all);
  }

  TempDir dir;
};

struct HoldCase {
  int signo;
  std::string reason;
  std::string fileName;
};

class HeldRecording : public Recording,
                      public testing::WithParamInterface<std::tuple<MicKind, HoldCase>> {
 protected:
  MicKind kind() const override { return std::get<0>(GetParam()); }
};

TEST_P(HeldRecording, CapturesTheToneUntilTheStop) {
  const HoldCase& c = std::get<1>(GetParam());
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
                         testing::Combine(testing::Values(MicKind::Monitor, MicKind::Latent),
                                          testing::Values(HoldCase{SIGTERM, "SIGTERM", "out.wav"},
                                                          HoldCase{SIGINT, "SIGINT", "OUT.WAV"})),
                         [](const auto& info) {
                           return nameOf(std::get<0>(info.param)) + std::get<1>(info.param).reason;
                         });

class TailAtTheStop : public testing::TestWithParam<MicKind> {};

// The stop must collect the audio the source captured before the signal
// and has not delivered yet: on the latent microphone up to a 25 ms period
// (a stop that neither asks for the timing nor waits lost 3 to 19 ms, median
// 6 to 13 in three runs; with the wait the median was -1 to 0). Several
// stops, each at its own point in the period; a run where the daemon was
// slow to mute the tone is not counted.
TEST_P(TailAtTheStop, TheFileHoldsTheAudioUpToTheSignal) {
  const TestMicrophone& microphone = sharedMicrophone(GetParam());
  if (!microphone.usable()) return;
  const std::vector<double> missing = test::missingAtTheStopMs(microphone, TAVRIK_BIN, 7);
  if (HasFailure()) return;
  ASSERT_GE(missing.size(), 5u)
      << "too few runs with a clean marker: the daemon was slow to mute the tone, or the "
         "audio around it is lost";
  std::string all;
  for (const double ms : missing) all += std::to_string(ms).substr(0, 5) + " ";
  EXPECT_LE(missing[missing.size() / 2], 3.0) << "missing ms per stop: " << all;
  // One stop may be late to a starved daemon on a busy machine; not two.
  EXPECT_LE(missing[missing.size() - 2], 20.0) << "missing ms per stop: " << all;
}

INSTANTIATE_TEST_SUITE_P(Microphones, TailAtTheStop,
                         testing::Values(MicKind::Monitor, MicKind::Latent),
                         [](const auto& info) { return nameOf(info.param); });

// What the sound server does to the microphone while the tool records it,
// on the latent microphone: a real ALSA source, which suspends, goes away
// and is replaced as a sound card's would.
class SourceEvent : public Recording {
 protected:
  MicKind kind() const override { return MicKind::Latent; }
};

class SuspendedSource : public SourceEvent, public testing::WithParamInterface<bool> {};

// Suspended by hand, a source stays suspended when a recorder connects:
// "recording started" waits for its wake, and the file holds the audio from
// the wake on; with no wake within 5 s the start is given up (status 3).
// Never a hang.
TEST_P(SuspendedSource, StartsTheRecordingAtTheWake) {
  const bool wakes = GetParam();
  const std::string source = TestMicrophone::kLatentSource;
  ASSERT_TRUE(microphone().pactl("suspend-source " + source + " 1"));
  const std::string output = dir / "out.wav";
  ChildProcess child = start(output);
  if (!wakes) {
    test::expectTheStartToBeGivenUp(child, output);
    return;
  }
  ASSERT_TRUE(child.waitForOutput("calling record()")) << child.stderrBytes();
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(child.waitForOutput("recording started\n", 0ms)) << "not before the wake";
  const auto waking = std::chrono::steady_clock::now();
  microphone().pactl("suspend-source " + source + " 0");
  const bool started = child.waitForOutput("recording started\n", 5s);
  const auto awake = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(800ms);
  const auto stopped = std::chrono::steady_clock::now();
  child.sendSignal(SIGTERM);
  const int status = child.wait();
  ASSERT_TRUE(started) << child.stderrBytes();
  EXPECT_EQ(status, 0) << child.stderrBytes();
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  EXPECT_EQ(child.stderrLines(), test::cleanStopLines(output, "SIGTERM", wav->fileBytes));
  const std::chrono::duration<double> sinceWaking = stopped - waking;
  const std::chrono::duration<double> sinceAwake = stopped - awake;
  EXPECT_GT(wav->seconds(), sinceAwake.count() - 0.03) << "the audio from the line on";
  EXPECT_LT(wav->seconds(), sinceWaking.count() + 0.05) << "nothing made up for the time asleep";
  EXPECT_NEAR(toneOf(*wav), kToneHz, 3);
}

INSTANTIATE_TEST_SUITE_P(Latent, SuspendedSource, testing::Bool(),
                         [](const auto& info) { return info.param ? "Wakes" : "NeverWakes"; });

// Another default source chosen mid-recording (the user picks another
// microphone for what comes next): this recording stays with its own.
TEST_F(SourceEvent, ANewDefaultSourceDoesNotMoveTheRecording) {
  const std::string output = dir / "out.wav";
  ChildProcess child = start(output);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(400ms);
  const bool changed =
      microphone().pactl(std::string("set-default-source ") + TestMicrophone::kOtherSource);
  std::this_thread::sleep_for(600ms);
  child.sendSignal(SIGTERM);
  const int status = child.wait();
  microphone().pactl(std::string("set-default-source ") + TestMicrophone::kLatentSource);
  ASSERT_TRUE(changed);
  EXPECT_EQ(status, 0);
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_EQ(child.stderrLines(), test::cleanStopLines(output, "SIGTERM", wav->fileBytes));
  EXPECT_GT(wav->seconds(), 0.95);
  // The other source is silent: a moved recording would fall quiet.
  EXPECT_FALSE(test::quietRun(wav->samples, 400, wav->samples.size())) << "a silent stretch";
  EXPECT_NEAR(toneOf(*wav), kToneHz, 3);
}

// The microphone unplugged mid-recording (its module unloaded) while another
// source remains: one line says so, the audio until then stays, and the
// recording does not carry on silently with the other source.
TEST(SourceRemoval, IsReportedOnceAndNeverSwitchesToAnotherSource) {
  TestMicrophone unplugged(optionsFor(MicKind::Latent));
  if (!unplugged.usable()) return;
  TempDir dir;
  const std::string output = dir / "out.wav";
  const auto spawned = std::chrono::steady_clock::now();
  ChildProcess child({TAVRIK_BIN, output}, {unplugged.server()});
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(unplugged.pactl("unload-module module-alsa-source"));
  const std::chrono::duration<double> removed = std::chrono::steady_clock::now() - spawned;
  ASSERT_TRUE(child.waitForOutput("capture interrupted: ", 3s)) << child.stderrBytes();
  std::this_thread::sleep_for(500ms);
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  EXPECT_GT(wav->seconds(), 0.4) << "the audio until the microphone went away";
  EXPECT_LT(wav->seconds(), removed.count()) << "nothing recorded from another source";
  const auto lines = child.stderrLines();
  ASSERT_EQ(lines.size(), 9u) << child.stderrBytes();
  EXPECT_EQ(lines[5], "tavrik-mic: capture interrupted: the microphone went away (Entity killed)");
  EXPECT_EQ(lines[8],
            "tavrik-mic: clean stop, " + std::to_string(wav->fileBytes) + " bytes captured");
}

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
  // One write is at most half a second of audio; a header left behind
  // by more than that was not kept up to date.
  EXPECT_TRUE(wav->intactAfterKill(0.5));
  EXPECT_GE(wav->seconds(), 0.8);
  EXPECT_NEAR(toneOf(*wav), kToneHz, 3);
}

struct BadPath {
  std::string name;
  std::string relative;
  std::string reason;
};

const std::string kKernelFiles =
    "cannot write \"%\": the kernel's proc and sysfs file systems hold no files";

class UnwritablePath : public Recording, public testing::WithParamInterface<BadPath> {};

TEST_P(UnwritablePath, FailsConstructionAndCreatesNothing) {
  std::filesystem::create_directory(dir / "dir.wav");
  const std::string& given = GetParam().relative;
  const std::string output = given[0] == '/' ? given : dir / given;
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
        BadPath{"OnlyAnExtension", ".wav",
                "unsupported file name for \"%\": \".wav\" is only an extension; give the "
                "recording a name, such as \"recording.wav\""},
        BadPath{"MissingDirectory", "missing/out.wav",
                "cannot write \"%\": No such file or directory"},
        BadPath{"Directory", "dir.wav", "cannot write \"%\": Is a directory"},
        // Refused alike, as root too: /proc/self/ by its permissions, /proc
        // itself only by its kind (root may write it, yet nothing is created).
        BadPath{"ProcSelf", "/proc/self/x.wav", kKernelFiles},
        BadPath{"Proc", "/proc/x.wav", kKernelFiles}, BadPath{"Sys", "/sys/x.wav", kKernelFiles}),
    [](const testing::TestParamInfo<BadPath>& info) { return info.param.name; });

struct MissingSourceCase {
  std::string name;
  bool inClientConf;   // the name comes from libpulse's client.conf, not PULSE_SOURCE
  std::string reason;  // the line before the fixed one
};

class MissingSource : public Recording, public testing::WithParamInterface<MissingSourceCase> {};

// A microphone the server does not know: the start fails and the line
// before the fixed one says which, where the tool can know its name.
TEST_P(MissingSource, FailsToStartAndSaysWhy) {
  const std::string output = dir / "out.wav";
  test::writeFile(dir / "client.conf", "default-source = no-such-source\n");
  ChildProcess child =
      start(output, {GetParam().inClientConf ? "PULSE_CLIENTCONFIG=" + dir / "client.conf"
                                             : "PULSE_SOURCE=no-such-source"});
  EXPECT_EQ(child.wait(), 3);
  std::vector<std::string> expected = startLines(output);
  expected.back() = "tavrik-mic: " + GetParam().reason;
  expected.push_back(
      "tavrik-mic: AVAudioRecorder.record() returned false — usually means TCC denied between "
      "probe and record(), or the audio session couldn't be acquired.");
  EXPECT_EQ(child.stderrLines(), expected);
  EXPECT_FALSE(test::fileExists(output));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, MissingSource,
    testing::Values(
        MissingSourceCase{"Named", false,
                          "the microphone \"no-such-source\" does not exist (No such entity)"},
        // libpulse alone reads its client.conf: the tool cannot name it.
        MissingSourceCase{"ClientDefault", true,
                          "the default microphone does not exist (No such entity)"}),
    [](const testing::TestParamInfo<MissingSourceCase>& info) { return info.param.name; });

// An empty PULSE_SOURCE is an unset one to the user (a launcher's
// `PULSE_SOURCE=` clears it): the default microphone is recorded. libpulse
// alone would ask the server for a source named "".
TEST_F(Recording, AnEmptyPulseSourceRecordsTheDefault) {
  const std::string output = dir / "out.wav";
  ChildProcess child = start(output, {"PULSE_SOURCE="});
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(500ms);
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.stderrBytes();
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_EQ(child.stderrLines(), test::cleanStopLines(output, "SIGTERM", wav->fileBytes));
  EXPECT_NEAR(toneOf(*wav), kToneHz, 3);
}

// Without a server the tool tries ALSA's default device, which on this
// machine is whatever its ALSA configuration makes it: the line before the
// fixed one says why that did not work either.
TEST(NoServer, StatusIsUnknownAndRecordingCannotStart) {
  TempDir dir;
  const std::string output = dir / "out.wav";
  ChildProcess child({TAVRIK_BIN, output}, {"PULSE_SERVER=unix:" + dir / "nobody-listens"});
  EXPECT_EQ(child.wait(), 3);
  std::vector<std::string> lines = child.stderrLines();
  ASSERT_EQ(lines.size(), 7u) << child.stderrBytes();
  EXPECT_EQ(lines[5].rfind(
                "tavrik-mic: no sound server answered; cannot open ALSA device \"default\" (", 0),
            0u)
      << lines[5];
  lines.erase(lines.begin() + 5);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "tavrik-mic: starting (output=" + output + ")", "tavrik-mic: TCC mic auth=-1 (unknown)",
          "tavrik-mic: unknown TCC auth status (-1); proceeding anyway.",
          "tavrik-mic: constructing AVAudioRecorder…",
          "tavrik-mic: AVAudioRecorder constructed; calling record()…",
          "tavrik-mic: AVAudioRecorder.record() returned false — usually means TCC denied "
          "between probe and record(), or the audio session couldn't be acquired."}));
}

// A microphone that delivers no samples at all (a pipe source nobody
// writes to): a stop while the start waits for it gets a header-only file
// (status 6); without one, the start is given up after 5 s (status 3).
TEST(SilentSource, AStopWhileItDeliversNothingLeavesAHeaderOnlyFile) {
  TestMicrophone pipe("--source pipe");
  if (!pipe.usable()) return;
  TempDir dir;
  const std::string output = dir / "out.wav";
  ChildProcess child({TAVRIK_BIN, output}, {pipe.server()});
  test::expectAStopDuringTheWaitToBeAnsweredAtOnce(child, output);
}

TEST(SilentSource, WithoutAStopTheStartIsGivenUp) {
  TestMicrophone pipe("--source pipe");
  if (!pipe.usable()) return;
  TempDir dir;
  const std::string output = dir / "out.wav";
  ChildProcess child({TAVRIK_BIN, output}, {pipe.server()});
  test::expectTheStartToBeGivenUp(child, output);
}

TEST(ServerLoss, IsReportedOnceAndWhatWasCapturedStays) {
  TestMicrophone doomed("--tone 440");
  if (!doomed.usable()) return;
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
  if (!frozen.usable()) return;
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
  // runuser needs root; a package build as a plain user still runs the rest.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  TestMicrophone guarded("--auth cookie");
  if (!guarded.usable()) return;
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

// A listing the server refuses names the server and the refusal, with
// nothing on standard output.
TEST(AccessControl, AListTheServerRefusesSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  TestMicrophone guarded("--auth cookie");
  if (!guarded.usable()) return;
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string tool = dir / "tavrik-mic";
  std::filesystem::copy_file(TAVRIK_BIN, tool);
  const std::string out = dir / "devices.jsonl";
  ChildProcess child({"/bin/sh", "-c",
                      "exec runuser -u nobody -- env \"$0\" \"$1\" --list-devices >\"$2\"",
                      guarded.server(), tool, out});
  EXPECT_EQ(child.wait(), 3);
  EXPECT_EQ(child.stderrLines(),
            std::vector<std::string>{"tavrik-mic: the sound server \"unix:" + guarded.dir() +
                                     "/native\" would not list its microphones (Access denied)"});
  EXPECT_EQ(test::readFile(out), "") << "nothing on standard output";
}

// A server that hangs before it has let the tool in (stopped, not dead):
// the parent's stop must not wait behind it, and without a stop the start
// is given up in bounded time rather than after libpulse's 30 s. Each press
// on such a server leaves a connection in its listen queue; once that is
// full, connect(2) fails at once (EAGAIN), and the server must still be
// taken for a hung one, not for none.
enum class ListenQueue { HasRoom, Full };

// Plain connections that fill the listen queue of the Unix socket in
// `server` ("PULSE_SERVER=unix:PATH"); closed when destroyed.
class QueueFiller {
 public:
  explicit QueueFiller(const std::string& server) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = server.substr(server.find("unix:") + 5);
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    for (int i = 0; i < 1000; ++i) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd == -1) break;
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        full_ = errno == EAGAIN;
        close(fd);
        break;
      }
      held_.push_back(fd);
    }
  }
  ~QueueFiller() {
    for (const int fd : held_) close(fd);
  }
  QueueFiller(const QueueFiller&) = delete;
  QueueFiller& operator=(const QueueFiller&) = delete;
  bool full() const { return full_; }

 private:
  std::vector<int> held_;
  bool full_ = false;
};

class HungServer : public testing::TestWithParam<ListenQueue> {
 protected:
  void SetUp() override {
    if (!frozen.usable()) return;
    frozen.freezeDaemon();
    if (GetParam() == ListenQueue::Full) {
      filler = std::make_unique<QueueFiller>(frozen.server());
      ASSERT_TRUE(filler->full());
    }
  }
  void TearDown() override { frozen.thawDaemon(); }

  TestMicrophone frozen{"--tone 440"};
  std::unique_ptr<QueueFiller> filler;
};

INSTANTIATE_TEST_SUITE_P(Presses, HungServer,
                         testing::Values(ListenQueue::HasRoom, ListenQueue::Full),
                         [](const auto& info) {
                           return info.param == ListenQueue::Full ? "QueueFull" : "QueueHasRoom";
                         });

// True once one of the threads of `pid` is named `name`.
bool hasThread(pid_t pid, const std::string& name) {
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    if (test::readFile(task.path() / "comm") == name + "\n") return true;
  }
  return false;
}

// The list of microphones is bounded like the start, and names the server
// that did not answer; standard output stays empty.
TEST_P(HungServer, TheListIsGivenUpAfter5s) {
  if (!frozen.usable()) return;
  TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  const test::DeviceListing listing = test::listDevices(TAVRIK_BIN, {frozen.server()}, dir.path());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << "given up later than the tool's 5 s";
  EXPECT_EQ(listing.status, 3);
  EXPECT_TRUE(listing.devices.empty()) << "nothing on standard output";
  EXPECT_EQ(listing.lines,
            std::vector<std::string>{"tavrik-mic: sound server \"unix:" + frozen.dir() +
                                     "/native\" did not answer within 5 s"});
}

TEST_P(HungServer, AStopDuringTheWaitIsAnsweredAtOnce) {
  TempDir dir;
  const std::string output = dir / "out.wav";
  ChildProcess child({TAVRIK_BIN, output}, {frozen.server()});
  // libpulse's event thread starts right before the connection, and the
  // wait right after it: however slow the tool's start (a sanitized build
  // on a busy machine), the signal comes 300 ms into the wait, well past
  // the 100 ms patience.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!hasThread(child.pid(), "threaded-ml") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(hasThread(child.pid(), "threaded-ml")) << "libpulse's event thread never started";
  std::this_thread::sleep_for(300ms);
  const auto signalled = std::chrono::steady_clock::now();
  child.sendSignal(SIGTERM);
  // Timed to the verdict's line, not to the exit: ThreadSanitizer holds a
  // process with threads for a second at its exit.
  const bool answered = child.waitForOutput("during initialization", 20s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(child.wait(20s), 8) << child.stderrBytes();
  ASSERT_TRUE(answered) << child.stderrBytes();
  // A stop past the patience is taken within a tick (10 ms); the rest is
  // room for a sanitized tool on a loaded machine. A patience of 700 ms or
  // more fails it.
  EXPECT_LT(took, 400ms) << "the verdict waited for the server (the tool's promise: a stop past "
                            "the 100 ms patience is answered at once)";
  const auto lines = child.stderrLines();
  ASSERT_EQ(lines.size(), 2u) << child.stderrBytes();
  EXPECT_EQ(lines[1].rfind("tavrik-mic: received SIGTERM during initialization — ", 0), 0u);
}

TEST_P(HungServer, WithoutAStopTheStartIsGivenUp) {
  TempDir dir;
  const std::string output = dir / "out.wav";
  const auto spawned = std::chrono::steady_clock::now();
  ChildProcess child({TAVRIK_BIN, output}, {frozen.server()});
  const int status = child.wait(25s);
  const auto took = std::chrono::steady_clock::now() - spawned;
  EXPECT_EQ(status, 3) << child.stderrBytes();
  EXPECT_GE(took, 5s) << "taken for no server";
  EXPECT_LT(took, 8s) << "given up later than the tool's 5 s";
  const auto lines = child.stderrLines();
  ASSERT_EQ(lines.size(), 7u) << child.stderrBytes();
  EXPECT_EQ(lines[1], "tavrik-mic: TCC mic auth=-1 (unknown)");
  // Why, on a line of its own before the fixed one.
  EXPECT_EQ(lines[5], "tavrik-mic: sound server \"" +
                          frozen.server().substr(sizeof "PULSE_SERVER=" - 1) +
                          "\" did not answer within 5 s");
  EXPECT_EQ(lines[6].rfind("tavrik-mic: AVAudioRecorder.record() returned false", 0), 0u);
}

// A server that is slow to let the tool in, but not for long: a stop
// signal within the first 100 ms waits for recording to start, and the
// recording then stops as any other; it is not the "during
// initialization" answer of a server that keeps us waiting.
TEST(HungServer, AStopWithinThePatienceWaitsForTheStart) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "timed to within the 100 ms patience; a ThreadSanitizer build of the tool is "
                  "too slow to be sure of that window (the plain and ASan runs hold it)";
#endif
  TestMicrophone slow("--tone 440");
  if (!slow.usable()) return;
  const pid_t daemon = slow.daemonPid();
  TempDir dir;
  const std::string output = dir / "out.wav";
  // The wait starts right after libpulse's event thread: polled every 2 ms,
  // the thread's appearance dates it to within the poll. On a busy machine
  // the stop can leave too late for the 100 ms; such a try says nothing
  // about the tool, and another is made.
  constexpr auto kWithinPatience = 60ms;
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
    ChildProcess child({TAVRIK_BIN, output}, {slow.server()});
    // Signalled only once its first line says it handles the stop.
    const bool started = child.waitForOutput("starting (output=");
    std::optional<std::chrono::steady_clock::time_point> notYet;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!hasThread(child.pid(), "threaded-ml") && std::chrono::steady_clock::now() < deadline) {
      notYet = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(2ms);
    }
    const bool waiting = started && hasThread(child.pid(), "threaded-ml");
    child.sendSignal(SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(kill(daemon, SIGCONT), 0);
    ASSERT_TRUE(waiting) << "libpulse's event thread never started";
    const int status = child.wait(20s);
    if (!notYet || signalled - *notYet > kWithinPatience) continue;
    const auto lines = child.stderrLines();
    ASSERT_EQ(lines.size(), 8u) << "a stop within the 100 ms patience (the tool's promise) was "
                                   "not held until the start: "
                                << child.stderrBytes();
    EXPECT_EQ(lines[4], "tavrik-mic: recording started");
    EXPECT_EQ(lines[5], "tavrik-mic: stopping (reason=SIGTERM)");
    EXPECT_TRUE(status == 0 || status == 6) << status;
    return;
  }
  GTEST_SKIP() << "the machine was too busy to send a stop within the tool's 100 ms patience";
}

// A server that answers the stop's timing query, reports audio in flight
// (300 ms here) and then hangs, never sending it: the wait for that audio
// ends at its deadline (the reported latency and a little more, within a
// second of the stop), not when the server gives it.
TEST(ServerLoss, AServerThatHangsDuringTheTailDoesNotHoldUpTheStop) {
  TestMicrophone frozen("--tone 440");
  if (!frozen.usable()) return;
  TempDir dir;
  const std::string output = dir / "out.wav";
  std::vector<std::string> env =
      withFaults({"TAVRIK_FAULT_EXTRA_LATENCY_US=300000",
                  "TAVRIK_FAULT_FREEZE_AT_LATENCY=" + std::to_string(frozen.daemonPid())});
  env.push_back(frozen.server());
  ChildProcess child({TAVRIK_BIN, output}, env);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(500ms);
  const auto signalled = std::chrono::steady_clock::now();
  child.sendSignal(SIGTERM);
  const int status = child.wait(10s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  frozen.thawDaemon();
  EXPECT_EQ(status, 0) << child.stderrBytes();
  // 1 s at most, and what a sanitized build takes to exit.
  EXPECT_LT(took, 1500ms)
      << "the stop waited for audio the hung server never sent (the tool's promise: "
         "a verdict within 1 s of the stop)";
  EXPECT_EQ(child.stderrLines().size(), 8u) << child.stderrBytes();
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
}

// A server that moves the recording to another source although the stream
// asked it not to (the moved callback fires): the recording from the
// microphone the user started with ends there, and the parent hears why.
TEST_F(Recording, AMovedStreamIsReportedAndEnds) {
  const std::string output = dir / "out.wav";
  ChildProcess child = start(output, withFaults({"TAVRIK_FAULT_MOVE_AT_MS=400"}));
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(1200ms);
  child.sendSignal(SIGTERM);
  ASSERT_EQ(child.wait(), 0) << child.stderrBytes();
  const auto lines = child.stderrLines();
  ASSERT_EQ(lines.size(), 9u) << child.stderrBytes();
  EXPECT_EQ(lines[5],
            "tavrik-mic: capture interrupted: the microphone went away (the server moved the "
            "recording to another source)");
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  // The move comes 400 ms after the first audio; what the server still held
  // then (more on a loaded machine) is lost with the disconnect.
  EXPECT_GE(wav->seconds(), 0.2) << "the audio before the move was not kept";
  EXPECT_LT(wav->seconds(), 0.8) << "went on recording the other source";
}

// What the tool has gathered and not yet written: the bytes the fault
// shim counted at each peek, less those in the file.
std::int64_t gatheredNotWritten(const std::string& output, const std::string& peeked) {
  constexpr std::uintmax_t kHeaderBytes = 44;
  std::error_code error;
  const auto fileBytes = std::filesystem::file_size(output, error);
  const std::string counted = test::readFile(peeked);
  if (error || counted.empty() || fileBytes < kHeaderBytes) return 0;
  return std::stoll(counted) - static_cast<std::int64_t>(fileBytes - kHeaderBytes);
}

// The tool gathers what the server delivers and writes it 10 ms at a time.
// When the server dies, what it had gathered goes into the file all the
// same: the file holds exactly every byte the stream handed over. The
// daemon is frozen at a moment the tool holds gathered audio, and killed
// once all it had sent has arrived and some of it is still unwritten.
TEST(ServerLoss, EveryByteDeliveredBeforeTheLossIsKept) {
  TestMicrophone doomed("--tone 440");
  if (!doomed.usable()) return;
  TempDir dir;
  const std::string output = dir / "out.wav";
  const std::string peeked = dir / "peeked";
  auto env = withFaults({"TAVRIK_FAULT_COUNT_PEEKED=" + peeked});
  env.push_back(doomed.server());
  ChildProcess child({TAVRIK_BIN, output}, env);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(200ms);
  // Signalled directly: testmic.sh's kill first ends the stream that keeps
  // the tone's blocks small, and the tool then writes each block as it comes.
  const pid_t daemon = doomed.daemonPid();
  bool holding = false;
  const auto giveUp = std::chrono::steady_clock::now() + 3s;
  while (!holding && std::chrono::steady_clock::now() < giveUp) {
    if (gatheredNotWritten(output, peeked) <= 0) {
      std::this_thread::sleep_for(200us);
      continue;
    }
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
    for (std::string before; before != test::readFile(peeked);) {
      before = test::readFile(peeked);
      std::this_thread::sleep_for(100ms);  // what was on its way arrives
    }
    holding = gatheredNotWritten(output, peeked) > 0;
    if (!holding) {
      ASSERT_EQ(kill(daemon, SIGCONT), 0);
    }
  }
  ASSERT_EQ(kill(daemon, SIGKILL), 0);
  ASSERT_TRUE(child.waitForOutput("capture interrupted: ")) << child.stderrBytes();
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  const auto lines = child.stderrLines();
  ASSERT_EQ(lines.size(), 9u) << child.stderrBytes();
  EXPECT_EQ(lines[5],
            "tavrik-mic: capture interrupted: the sound server ended the recording (Connection "
            "terminated)");
  EXPECT_EQ(lines[6], "tavrik-mic: stopping (reason=SIGTERM)");
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  EXPECT_EQ(lines[7],
            "tavrik-mic: post-stop file size=" + std::to_string(wav->fileBytes) + " bytes");
  EXPECT_EQ(lines[8],
            "tavrik-mic: clean stop, " + std::to_string(wav->fileBytes) + " bytes captured");
  const std::uint64_t delivered = std::stoull(test::readFile(peeked));
  EXPECT_GT(delivered, 0u);
  EXPECT_EQ(wav->dataSize, delivered) << "bytes the stream handed over, against the file's";
  if (!holding) GTEST_SKIP() << "the server never left the tool holding unwritten audio";
}

// The tool never starts a sound server of its own, whatever libpulse's
// configuration says: with autospawn on and no server running, it records
// ALSA's default (here the null device) and no daemon appears. Autospawn
// is refused to root, so the tool runs as nobody. ALSA reads a private
// configuration: the system's (Debian's pulse hook) connects with libpulse
// itself, and that connection would autospawn.
TEST(NoServer, NoneIsStarted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  const std::string tool = dir / "tavrik-mic";
  std::filesystem::copy_file(TAVRIK_BIN, tool);
  test::writeFile(dir / "client.conf", "autospawn = yes\n");
  test::writeFile(dir / "alsa.conf", "pcm.!default { type null }\n");
  const std::string output = dir / "out.wav";
  ChildProcess child({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "env", "-u",
                      "PULSE_SERVER", "HOME=" + dir.path(), "XDG_RUNTIME_DIR=" + dir / "run",
                      "XDG_CONFIG_HOME=" + dir / "config", "ALSA_CONFIG_PATH=" + dir / "alsa.conf",
                      "PULSE_CLIENTCONFIG=" + dir / "client.conf", tool, output});
  const bool started = child.waitForOutput("recording started\n");
  child.sendSignal(SIGTERM);
  const int status = child.wait();
  // An autospawned daemon leaves its pid in the runtime folder; end it.
  const std::string pidFile = dir / "run/pulse/pid";
  const bool spawned = test::fileExists(pidFile);
  if (spawned) kill(std::stoi(test::readFile(pidFile)), SIGKILL);
  EXPECT_FALSE(spawned) << "a sound server was started";
  EXPECT_TRUE(started) << child.stderrBytes();
  EXPECT_EQ(status, 5) << child.stderrBytes();  // the null device's zeros: no audio
}

// A file that cannot be created when recording starts (the disk is full):
// the real reason, with the path, on a line of its own before the fixed
// one, and status 3.
TEST_F(Recording, AFileThatCannotBeCreatedSaysWhyBeforeTheFixedLine) {
  if (geteuid() != 0) GTEST_SKIP() << "mounts a tmpfs";
  ASSERT_EQ(mkdir((dir / "disk").c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", (dir / "disk").c_str(), "tmpfs", 0, "size=4k"), 0);
  std::system(("dd if=/dev/zero of=" + dir / "disk/filler" + " bs=1k 2>/dev/null").c_str());
  const std::string output = dir / "disk/out.wav";
  ChildProcess child = start(output);
  const int status = child.wait();
  umount((dir / "disk").c_str());
  EXPECT_EQ(status, 3) << child.stderrBytes();
  std::vector<std::string> expected = startLines(output);
  expected.pop_back();  // no "recording started"
  expected.push_back("tavrik-mic: cannot write \"" + output +
                     "\": System error : No space left on device.");
  expected.push_back(
      "tavrik-mic: AVAudioRecorder.record() returned false — usually means TCC denied between "
      "probe and record(), or the audio session couldn't be acquired.");
  EXPECT_EQ(child.stderrLines(), expected);
}

// Every write after the file is full fails again; the parent hears of it
// once. (A file size limit with SIGXFSZ ignored stands in for a full disk.)
TEST_F(Recording, AFileThatTakesNoMoreIsReportedOnce) {
  const std::string output = dir / "full.wav";
  ChildProcess child(
      {"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\"", TAVRIK_BIN, output},
      {microphone().server()});
  ASSERT_TRUE(child.waitForOutput("capture interrupted: ")) << child.stderrBytes();
  std::this_thread::sleep_for(500ms);  // fifty more fragments that do not fit
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.stderrBytes();
  const auto lines = child.stderrLines();
  ASSERT_EQ(lines.size(), 9u) << child.stderrBytes();
  EXPECT_EQ(lines[5], "tavrik-mic: capture interrupted: cannot write \"" + output +
                          "\": System error : File too large.");
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  EXPECT_EQ(lines[8],
            "tavrik-mic: clean stop, " + std::to_string(wav->fileBytes) + " bytes captured");
}

// The file takes no more from the moment the stop comes (a file size
// limit set then, SIGXFSZ ignored): the tail's write fails while the stop
// is being handled, after the main loop ran for the last time. The report
// is still written, once, before the verdict. libpulse's event thread,
// which writes, is held (ptrace) while the limit is set and the stop sent,
// so that its next write is the tail's.
TEST_F(Recording, AFileThatTakesNoMoreAtTheStopIsReported) {
  const std::string output = dir / "full.wav";
  ChildProcess child({"/bin/bash", "-c", "trap '' XFSZ; exec \"$0\" \"$@\"", TAVRIK_BIN, output},
                     {microphone().server()});
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(300ms);
  const std::optional<pid_t> events = test::threadNamed(child.pid(), "threaded-ml");
  ASSERT_TRUE(events);
  if (ptrace(PTRACE_SEIZE, *events, nullptr, nullptr) != 0) {
    GTEST_SKIP() << "cannot trace the tool: " << std::strerror(errno);
  }
  ASSERT_EQ(ptrace(PTRACE_INTERRUPT, *events, nullptr, nullptr), 0);
  ASSERT_EQ(waitpid(*events, nullptr, __WALL), *events);
  struct stat file {};
  ASSERT_EQ(stat(output.c_str(), &file), 0);
  const rlimit full{static_cast<rlim_t>(file.st_size), static_cast<rlim_t>(file.st_size)};
  ASSERT_EQ(prlimit(child.pid(), RLIMIT_FSIZE, &full, nullptr), 0);
  child.sendSignal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(ptrace(PTRACE_DETACH, *events, nullptr, nullptr), 0);
  EXPECT_EQ(child.wait(), 0) << child.stderrBytes();
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  std::vector<std::string> expected = test::cleanStopLines(output, "SIGTERM", wav->fileBytes);
  expected.insert(expected.begin() + 6, "tavrik-mic: capture interrupted: cannot write \"" +
                                            output + "\": System error : File too large.");
  EXPECT_EQ(child.stderrLines(), expected);
}

// A parent that stops reading stderr (its reader crashed, it closed the
// pipe) before the tool's first line or in the middle of the recording: the
// lines are lost, the recording is not. The tool neither dies of the broken
// pipe nor loses the tail, and its status is still the verdict.
bool signalIn(pid_t pid, const std::string& field, int signo) {
  const std::string status = test::readFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find(field);
  if (at == std::string::npos) return false;
  const std::uint64_t mask = std::stoull(status.substr(at + field.size()), nullptr, 16);
  return (mask >> (signo - 1) & 1) != 0;
}

class ClosedStderr : public Recording, public testing::WithParamInterface<bool> {};

TEST_P(ClosedStderr, CostsNoAudioAndNoStatus) {
  const bool atSpawn = GetParam();
  const std::string output = dir / "out.wav";
  ChildProcess child = start(output);
  if (atSpawn) {
    child.closeStderr();
    // The file appears once recording has started.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (test::fileExists(output) == false && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(test::fileExists(output)) << "the tool died at its first line";
  } else {
    ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
    child.closeStderr();
  }
  // What children and libraries inherit stays as the parent set it (once
  // the line that was being written is out).
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(signalIn(child.pid(), "SigIgn:", SIGPIPE));
  EXPECT_FALSE(signalIn(child.pid(), "SigBlk:", SIGPIPE));
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const auto stopped = std::chrono::steady_clock::now();
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << "killed by the broken pipe, or no verdict";
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  const double held = std::chrono::duration<double>(stopped - started).count();
  EXPECT_GE(wav->seconds(), held) << "the tail was lost";
  EXPECT_NEAR(toneOf(*wav), kToneHz, 3);
}

INSTANTIATE_TEST_SUITE_P(Parent, ClosedStderr, testing::Bool(),
                         [](const auto& info) { return info.param ? "AtSpawn" : "MidRecording"; });

// A parent that stops reading stderr without closing it (its reader is
// busy, another process sharing the pipe has stalled it): the pipe fills
// and a write to it blocks. The stop must not wait on that: the recording
// ends at the signal, the verdict comes within a short grace, and lines
// the parent did not take are dropped whole. One that reads again gets
// every line, in order.
enum class FullAt { Spawn, Stop, StopThenReadsAgain };

class FullStderr : public Recording, public testing::WithParamInterface<FullAt> {};

TEST_P(FullStderr, NeitherHoldsUpTheStopNorLengthensTheFile) {
  const FullAt full = GetParam();
  const std::string output = dir / "out.wav";
  ChildProcess child({TAVRIK_BIN, output}, {microphone().server()}, "",
                     {{}, full == FullAt::Spawn});
  if (full == FullAt::Spawn) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!test::fileExists(output) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(test::fileExists(output)) << "start-up waited on the first line";
  } else {
    ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
    child.fillStderr();
  }
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const auto stopped = std::chrono::steady_clock::now();
  child.sendSignal(SIGTERM);
  if (full == FullAt::StopThenReadsAgain) {
    std::this_thread::sleep_for(50ms);
    child.resumeReading();
  }
  const int status = child.wait(20s);
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_EQ(status, 0) << "no verdict, or killed";
  // The grace is 250 ms; the rest is room for a sanitized tool on a busy machine.
  EXPECT_LT(took, 2s)
      << "the stop waited for the parent to read (the tool's promise: 250 ms of grace)";
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  const double held = std::chrono::duration<double>(stopped - started).count();
  // A capture that waited on the pipe would lose whole stretches; the
  // microphone's clock itself may lag the wall clock by a little on a busy
  // machine (seen: 0.3 ms short of a 1 s hold). The tail at the stop has
  // tests of its own.
  EXPECT_GE(wav->seconds(), held - 0.1) << "audio lost while the pipe was full";
  EXPECT_LT(wav->seconds(), held + 0.5) << "recorded on after the stop";
  // What reached the parent is whole lines only: none of those written
  // into the full pipe, all of them for a parent that read again.
  std::vector<std::string> expected;
  if (full == FullAt::Stop) expected = startLines(output);
  if (full == FullAt::StopThenReadsAgain) {
    expected = test::cleanStopLines(output, "SIGTERM", wav->fileBytes);
  }
  EXPECT_EQ(child.stderrLines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Parent, FullStderr,
                         testing::Values(FullAt::Spawn, FullAt::Stop, FullAt::StopThenReadsAgain),
                         [](const auto& info) {
                           switch (info.param) {
                             case FullAt::Spawn: return "AtSpawn";
                             case FullAt::Stop: return "BeforeTheStop";
                             default: return "BeforeTheStopThenReadAgain";
                           }
                         });

// With its working directory deleted, a relative operand cannot be placed:
// the recorder refuses it by name instead of failing later to create it.
TEST_F(Recording, ARelativePathWithoutAWorkingDirectoryFailsConstruction) {
  const std::string gone = dir / "gone";
  ChildProcess child(
      {"/bin/bash", "-c", "mkdir \"$1\" && cd \"$1\" && rmdir \"$1\" && exec \"$0\" out.wav",
       TAVRIK_BIN, gone},
      {microphone().server()});
  EXPECT_EQ(child.wait(), 4) << child.stderrBytes();
  const auto lines = child.stderrLines();
  ASSERT_EQ(lines.size(), 4u) << child.stderrBytes();
  EXPECT_EQ(lines[0], "tavrik-mic: starting (output=out.wav)");
  EXPECT_EQ(lines[3].rfind("tavrik-mic: recorder init failed: cannot write \"out.wav\": ", 0), 0u)
      << lines[3];
}

// A microphone whose first audio comes late (a Bluetooth headset switching
// profile, a source built on another): "recording started" waits for it, so
// the user is told to speak only once the words can be kept.
class LateMicrophone : public Recording {
 protected:
  ChildProcess startLate(const std::string& output, int firstAudioMs) {
    return start(output,
                 withFaults({"TAVRIK_FAULT_FIRST_PEEK_MS=" + std::to_string(firstAudioMs)}));
  }
};

TEST_F(LateMicrophone, RecordingStartsWithItsFirstAudio) {
  const std::string output = dir / "out.wav";
  ChildProcess child = startLate(output, 1000);
  test::expectTheToneFromRecordingStartedOn(child, output, kToneHz, 1000ms);
}

TEST_F(LateMicrophone, AStopDuringTheWaitIsAnsweredAtOnce) {
  const std::string output = dir / "out.wav";
  ChildProcess child = startLate(output, 3000);
  test::expectAStopDuringTheWaitToBeAnsweredAtOnce(child, output);
}

// The stop ends the stream, and the server's answer to that comes in on
// libpulse's thread while the verdict is still being made (a main thread
// run late): the tool's own disconnection is no interruption to report.
TEST_F(LateMicrophone, AStopDuringTheWaitReportsNoInterruptionOnABusyMachine) {
  const std::string output = dir / "out.wav";
  ChildProcess child = start(output, withFaults({"TAVRIK_FAULT_FIRST_PEEK_MS=3000",
                                                 "TAVRIK_FAULT_SLOW_AFTER_DISCONNECT_US=50000"}));
  test::expectAStopDuringTheWaitToBeAnsweredAtOnce(child, output);
}

TEST_F(LateMicrophone, OneThatDeliversNothingFor5sFailsTheStart) {
  const std::string output = dir / "out.wav";
  ChildProcess child = startLate(output, 8000);
  test::expectTheStartToBeGivenUp(child, output);
}

// One recorder per file (a double press with a fixed file name): a second
// tool on the path another is recording is turned away before it touches
// the file, which stays the first one's, whole and consistent.
std::vector<std::string> refusedLines(const std::string& output) {
  std::vector<std::string> lines = startLines(output);
  lines.resize(3);  // up to "constructing"
  lines.push_back("tavrik-mic: recorder init failed: \"" + output +
                  "\" is in use by another recording");
  return lines;
}

void expectTheFirstRecordingsOwnFile(const std::string& output, ChildProcess& first) {
  first.sendSignal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.stderrBytes();
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  EXPECT_EQ(first.stderrLines(), test::cleanStopLines(output, "SIGTERM", wav->fileBytes));
  EXPECT_GT(test::toneShare(wav->samples, 16000, kToneHz), 0.9) << "one recording, unbroken";
}

TEST_F(Recording, ASecondRecorderOnTheSamePathIsRefused) {
  const std::string output = dir / "out.wav";
  ChildProcess first = start(output);
  ASSERT_TRUE(first.waitForOutput("recording started\n")) << first.stderrBytes();
  std::this_thread::sleep_for(300ms);
  const std::uint64_t before = test::readFile(output).size();
  ChildProcess second = start(output);
  EXPECT_EQ(second.wait(), 4) << second.stderrBytes();
  EXPECT_EQ(second.stderrLines(), refusedLines(output));
  EXPECT_GE(test::readFile(output).size(), before) << "the second one truncated the file";
  std::this_thread::sleep_for(300ms);
  expectTheFirstRecordingsOwnFile(output, first);
}

// Two started at once on a path where no file is yet: both would create it;
// exactly one records, whichever locks it first.
TEST_F(Recording, TwoStartedAtOnceOnANewPathMakeOneRecording) {
  for (int round = 0; round < 5; ++round) {
    const std::string output = dir / ("new" + std::to_string(round) + ".wav");
    ChildProcess one = start(output);
    ChildProcess other = start(output);
    // The one turned away ends its output before it gets this far.
    const bool oneRecords = one.waitForOutput("AVAudioRecorder constructed", 15s);
    ChildProcess& recording = oneRecords ? one : other;
    ChildProcess& turnedAway = oneRecords ? other : one;
    ASSERT_EQ(turnedAway.wait(), 4) << one.stderrBytes() << other.stderrBytes();
    EXPECT_EQ(turnedAway.stderrLines(), refusedLines(output));
    ASSERT_TRUE(recording.waitForOutput("recording started\n")) << recording.stderrBytes();
    std::this_thread::sleep_for(300ms);
    expectTheFirstRecordingsOwnFile(output, recording);
  }
}

// The lock goes with the process, however it ends: a file left by a killed
// recording is recorded over, as one left by a finished one.
TEST_F(Recording, AFileLeftByAKilledRecordingIsRecordedOver) {
  const std::string output = dir / "out.wav";
  ChildProcess killed = start(output);
  ASSERT_TRUE(killed.waitForOutput("recording started\n")) << killed.stderrBytes();
  killed.sendSignal(SIGKILL);
  EXPECT_EQ(killed.wait(), 128 + SIGKILL);
  ChildProcess next = start(output);
  ASSERT_TRUE(next.waitForOutput("recording started\n")) << next.stderrBytes();
  std::this_thread::sleep_for(300ms);
  expectTheFirstRecordingsOwnFile(output, next);
}

// A recording of nothing but exact zeros captured no audio: status 5 after
// a line naming the likely cause. One non-zero sample makes it a
// recording, judged by its size as any other.
TEST(Silence, AMonitorWithNothingPlayingSaysItRecordsAnOutput) {
  TestMicrophone idle("--source sink");  // a null sink's monitor, no tone
  if (!idle.usable()) return;
  TempDir dir;
  const std::string output = dir / "out.wav";
  ChildProcess child({TAVRIK_BIN, output}, {idle.server()});
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(500ms);
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 5) << child.stderrBytes();
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_GT(wav->seconds(), 0.4) << "the silence is kept all the same";
  EXPECT_EQ(child.stderrLines(),
            test::silentStopLines(output, wav->fileBytes, test::kMonitorCause));
}

// A real source (not a monitor) fed what the test writes into its pipe:
// 1 s of zeros, with or without one sample that is not.
void recordThePipe(bool oneNonZero, int expectedStatus, const std::string& cause) {
  TestMicrophone pipe("--source pipe");
  if (!pipe.usable()) return;
  TempDir dir;
  const std::string output = dir / "out.wav";
  ChildProcess child({TAVRIK_BIN, output}, {pipe.server()});
  ASSERT_TRUE(child.waitForOutput("calling record()")) << child.stderrBytes();
  const int fifo = open((pipe.dir() + "/fifo").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_NE(fifo, -1);
  std::vector<std::int16_t> chunk(1600, 0);  // 100 ms
  for (int i = 0; i < 10; ++i) {
    chunk[800] = oneNonZero && i == 6 ? 1 : 0;
    ASSERT_EQ(write(fifo, chunk.data(), chunk.size() * 2), static_cast<ssize_t>(chunk.size() * 2));
    std::this_thread::sleep_for(100ms);
  }
  close(fifo);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), expectedStatus) << child.stderrBytes();
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_GT(wav->seconds(), 0.3);
  if (cause.empty()) {
    EXPECT_EQ(child.stderrLines(), test::cleanStopLines(output, "SIGTERM", wav->fileBytes));
  } else {
    EXPECT_EQ(child.stderrLines(), test::silentStopLines(output, wav->fileBytes, cause));
  }
}

TEST(Silence, AMicrophoneOfZerosIsMuted) { recordThePipe(false, 5, test::kMutedCause); }

TEST(Silence, OneNonZeroSampleIsJudgedBySize) { recordThePipe(true, 0, ""); }

// Choosing the microphone: a daemon with two microphones that are not
// monitors (remap sources on two null sinks, 440 and 660 Hz), the first the
// default, and the sinks' monitors beside them.
class ChosenMicrophone : public testing::Test {
 protected:
  void SetUp() override {
    if (!rig.usable()) return;
    for (const char* command :
         {"load-module module-null-sink sink_name=second rate=48000",
          "load-module module-sine sink=second frequency=660",
          "load-module module-remap-source source_name=micA master=null.monitor "
          "source_properties=device.description=MicA",
          "load-module module-remap-source source_name=micB master=second.monitor "
          "source_properties=device.description=MicB",
          "set-default-source micA"}) {
      ASSERT_TRUE(rig.pactl(command)) << command;
    }
  }

  ChildProcess record(const std::string& device, const std::string& output) {
    return ChildProcess({TAVRIK_BIN, "--device", device, output}, {rig.server()});
  }

  TestMicrophone rig{"--tone 440"};
  TempDir dir;
};

TEST_F(ChosenMicrophone, EveryMicrophoneIsListedWithTheDefaultAndTheMonitors) {
  const test::DeviceListing listing = test::listDevices(TAVRIK_BIN, {rig.server()}, dir.path());
  EXPECT_EQ(listing.status, 0) << testing::PrintToString(listing.lines);
  EXPECT_TRUE(listing.lines.empty()) << testing::PrintToString(listing.lines);
  const auto& devices = listing.devices;
  const auto listed = [&devices](const std::string& line) {
    return std::find(devices.begin(), devices.end(), line) != devices.end();
  };
  EXPECT_TRUE(listed(test::deviceLine("micA", "MicA", true, false)))
      << testing::PrintToString(devices);
  EXPECT_TRUE(listed(test::deviceLine("micB", "MicB", false, false)));
  EXPECT_EQ(std::count_if(devices.begin(), devices.end(),
                          [](const std::string& line) {
                            return line.find("\"id\":\"second.monitor\"") != std::string::npos &&
                                   line.find("\"monitor\":true") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(test::defaultsIn(devices), 1);
}

TEST_F(ChosenMicrophone, TheChosenOneIsRecordedNotTheDefault) {
  const std::string output = dir / "out.wav";
  ChildProcess child = record("micB", output);
  test::expectTheChosenToneOnly(child, output, 660, kToneHz);
}

TEST_F(ChosenMicrophone, OneThatGoesAwayIsReportedAndNeverReplaced) {
  const std::string output = dir / "out.wav";
  ChildProcess child = record("micB", output);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(rig.pactl("unload-module module-remap-source"));
  ASSERT_TRUE(child.waitForOutput("capture interrupted: ")) << child.stderrBytes();
  std::this_thread::sleep_for(400ms);  // long enough for a switch to show in the file
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.stderrBytes();
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  std::vector<std::string> expected = test::cleanStopLines(output, "SIGTERM", wav->fileBytes);
  expected.insert(expected.begin() + 5,
                  "tavrik-mic: capture interrupted: the microphone went away (Entity killed)");
  EXPECT_EQ(child.stderrLines(), expected);
  EXPECT_LT(test::toneShare(wav->samples, 16000, kToneHz), 0.01) << "never the default";
}

// Ids as a user might type them, none of them the server's.
// The server's own reason: no such entity, or, for a name it does not take
// as one, an invalid argument.
struct MissingId {
  std::string id;
  std::string reason;
};

void PrintTo(const MissingId& c, std::ostream* out) { *out << c.id; }

class MissingMicrophone : public ChosenMicrophone, public testing::WithParamInterface<MissingId> {};

TEST_P(MissingMicrophone, FailsTheStartNamingIt) {
  const std::string output = dir / "out.wav";
  ChildProcess child = record(GetParam().id, output);
  EXPECT_EQ(child.wait(), 3) << child.stderrBytes();
  std::vector<std::string> expected = startLines(output);
  expected.back() = "tavrik-mic: the microphone \"" + GetParam().id + "\" does not exist (" +
                    GetParam().reason + ")";
  expected.push_back(
      "tavrik-mic: AVAudioRecorder.record() returned false — usually means TCC denied between "
      "probe and record(), or the audio session couldn't be acquired.");
  EXPECT_EQ(child.stderrLines(), expected);
  EXPECT_FALSE(test::fileExists(output));
}

INSTANTIATE_TEST_SUITE_P(Ids, MissingMicrophone,
                         testing::Values(MissingId{"nosuch", "No such entity"},
                                         MissingId{"with \"quotes\"", "Invalid argument"},
                                         MissingId{"back\\slash", "Invalid argument"},
                                         MissingId{"with space", "Invalid argument"},
                                         MissingId{"Mikrofon-\xc3\xa4\xe2\x82\xac",
                                                   "Invalid argument"}));

// The server lets the tool in, then hangs before it lists its sources:
// the list is given up as well, saying how far it got.
TEST(ChosenMicrophoneList, AServerThatHangsWhileListingIsGivenUpAfter5s) {
  TestMicrophone hanging("--tone 440");
  if (!hanging.usable()) return;
  TempDir dir;
  std::vector<std::string> env = test::withFaults(
      {"TAVRIK_FAULT_FREEZE_AT_SOURCE_LIST=" + std::to_string(hanging.daemonPid())});
  env.push_back(hanging.server());
  const test::DeviceListing listing = test::listDevices(TAVRIK_BIN, env, dir.path());
  hanging.thawDaemon();
  EXPECT_EQ(listing.status, 3);
  EXPECT_TRUE(listing.devices.empty()) << "nothing on standard output";
  EXPECT_EQ(listing.lines,
            std::vector<std::string>{"tavrik-mic: sound server \"unix:" + hanging.dir() +
                                     "/native\" did not list its microphones "
                                     "within 5 s"});
}

// A server that answers the list with an error: no list, and the line
// says so, rather than an empty list and status 0.
TEST_F(Recording, AListTheServerFailsIsNoList) {
  std::vector<std::string> env = test::withFaults({"TAVRIK_FAULT_SOURCE_LIST_FAILS=1"});
  env.push_back(microphone().server());
  const test::DeviceListing listing = test::listDevices(TAVRIK_BIN, env, dir.path());
  EXPECT_EQ(listing.status, 3);
  EXPECT_TRUE(listing.devices.empty()) << "nothing on standard output";
  ASSERT_EQ(listing.lines.size(), 1u) << testing::PrintToString(listing.lines);
  EXPECT_EQ(listing.lines[0].rfind("tavrik-mic: the sound server \"unix:" + microphone().dir() +
                                       "/native\" would not list its microphones (",
                                   0),
            0u)
      << listing.lines[0];
}

// The server dies while it lists: the line says so at once, not as a wait
// given up.
TEST(ChosenMicrophoneList, AServerThatDiesWhileListingSaysSo) {
  TestMicrophone dying("--tone 440");
  if (!dying.usable()) return;
  TempDir dir;
  std::vector<std::string> env =
      test::withFaults({"TAVRIK_FAULT_KILL_AT_SOURCE_LIST=" + std::to_string(dying.daemonPid())});
  env.push_back(dying.server());
  const auto started = std::chrono::steady_clock::now();
  const test::DeviceListing listing = test::listDevices(TAVRIK_BIN, env, dir.path());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "waited as for a hung server";
  EXPECT_EQ(listing.status, 3);
  EXPECT_TRUE(listing.devices.empty()) << "nothing on standard output";
  EXPECT_EQ(listing.lines,
            std::vector<std::string>{"tavrik-mic: the sound server \"unix:" + dying.dir() +
                                     "/native\" would not list its microphones (Connection "
                                     "terminated)"});
}

}  // namespace
