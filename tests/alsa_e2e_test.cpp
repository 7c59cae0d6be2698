// The real tool on a system with no sound server: it records ALSA's
// default capture device. The devices come from an ALSA configuration of
// the test's own (tests/support/testmic.sh alsa-config); the one with the
// tone reaches a private PulseAudio daemon through the pulse ALSA plugin,
// while the tool's own server lookup finds no server.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/fault_env.h"
#include "tests/support/test_microphone.h"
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

// An ALSA `default` device of the given kind (see testmic.sh alsa-config);
// "tone" records a test microphone's daemon.
class AlsaDevice {
 public:
  explicit AlsaDevice(const std::string& kind) : kind_(kind) {
    if (kind == "tone") daemon_ = std::make_unique<TestMicrophone>("--tone 440");
    if (daemon_ && !daemon_->started()) return;
    configured_ = test::testmic("alsa-config", dir(), "--device " + kind, &reason_) == 0;
  }
  // For a test's set-up or body (see test::rigUsable): return at once on false.
  bool usable() const {
    if (daemon_ && !daemon_->usable()) return false;
    return test::rigUsable(configured_, "the ALSA device " + kind_, reason_);
  }
  void killDaemon() { daemon_->killDaemon(); }
  void freezeDaemon() { daemon_->freezeDaemon(); }
  void thawDaemon() { daemon_->thawDaemon(); }

  // `env` arguments that run a program with this ALSA configuration and no
  // reachable sound server of its own.
  std::vector<std::string> env() const {
    return {"env", "HOME=" + dir() + "/alsa-home", "PULSE_SERVER=unix:" + dir() + "/no-server"};
  }

 private:
  const std::string& dir() const { return daemon_ ? daemon_->dir() : dir_.path(); }

  std::string kind_;
  TempDir dir_;
  std::unique_ptr<TestMicrophone> daemon_;
  bool configured_ = false;
  std::string reason_;
};

ChildProcess startTool(const AlsaDevice& device, const std::string& tool, const std::string& output,
                       const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> argv = device.env();
  argv.insert(argv.end(), extraEnv.begin(), extraEnv.end());
  argv.push_back(tool);
  argv.push_back(output);
  return ChildProcess(argv);
}

// The fixed line that ends a recorder start that failed.
const std::string kRecordReturnedFalse =
    "tavrik-mic: AVAudioRecorder.record() returned false — usually means TCC denied between probe "
    "and record(), or the audio session couldn't be acquired.";

// The status is unknown, and the line before the fixed one says why the
// recorder could not start: no server, and the device's open failed with `why`.
std::vector<std::string> unknownThenNoStart(const std::string& why) {
  return {"tavrik-mic: TCC mic auth=-1 (unknown)",
          "tavrik-mic: unknown TCC auth status (-1); proceeding anyway.",
          "tavrik-mic: constructing AVAudioRecorder…",
          "tavrik-mic: AVAudioRecorder constructed; calling record()…",
          "tavrik-mic: no sound server answered; cannot open ALSA device \"default\" (" + why + ")",
          kRecordReturnedFalse};
}

class AlsaRecording : public testing::Test {
 protected:
  static void SetUpTestSuite() { microphone = new AlsaDevice("tone"); }
  static void TearDownTestSuite() { delete microphone; }
  void SetUp() override { microphone->usable(); }  // else failed or skipped

  static AlsaDevice* microphone;
  TempDir dir;
};

AlsaDevice* AlsaRecording::microphone = nullptr;

// Everything from "recording started" to the stop signal is in the file:
// the capture ran before the line, and the tail in flight at the stop was
// read before the file was closed.
TEST_F(AlsaRecording, CapturesTheToneUpToTheStop) {
  const std::string output = dir / "out.wav";
  ChildProcess child = startTool(*microphone, TAVRIK_BIN, output);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const auto stopped = std::chrono::steady_clock::now();
  child.sendSignal(SIGTERM);
  ASSERT_EQ(child.wait(), 0) << child.stderrBytes();

  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  const std::string size = std::to_string(wav->fileBytes);
  std::vector<std::string> expected = startLines(output);
  expected.push_back("tavrik-mic: stopping (reason=SIGTERM)");
  expected.push_back("tavrik-mic: post-stop file size=" + size + " bytes");
  expected.push_back("tavrik-mic: clean stop, " + size + " bytes captured");
  EXPECT_EQ(child.stderrLines(), expected);

  EXPECT_TRUE(wav->consistent());
  EXPECT_EQ(wav->formatTag, 1);
  EXPECT_EQ(wav->channels, 1);
  EXPECT_EQ(wav->sampleRate, 16000u);
  EXPECT_EQ(wav->bitsPerSample, 16);
  EXPECT_NEAR(toneOf(*wav), kToneHz, 3);
  const double held = std::chrono::duration<double>(stopped - started).count();
  // The pulse plugin reports no delay for this source and delivers each
  // period only once it is full: without the tail read, the file often ends
  // before the stop signal; with it, 10-20 ms after (measured).
  EXPECT_GE(wav->seconds(), held + 0.005) << "the audio in flight at the stop is missing";
}

TEST_F(AlsaRecording, AKilledRecordingIsStillAValidFile) {
  const std::string output = dir / "killed.wav";
  ChildProcess child = startTool(*microphone, TAVRIK_BIN, output);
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

// A tmpfs of its own that fills up after about 1.5 s of audio.
class SmallDisk {
 public:
  SmallDisk() { mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=48k") == 0; }
  ~SmallDisk() {
    if (mounted_) umount(dir_.path().c_str());
  }
  bool mounted() const { return mounted_; }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// The capture breaks off mid-recording: one line says why, what was
// captured until then stays in the file, and the stop ends as usual.
TEST(AlsaInterruption, AFullDiskIsReportedOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  AlsaDevice microphone("tone");
  if (!microphone.usable()) return;
  SmallDisk disk;
  ASSERT_TRUE(disk.mounted());
  const std::string output = disk / "out.wav";
  ChildProcess child = startTool(microphone, TAVRIK_BIN, output);
  ASSERT_TRUE(child.waitForOutput("capture interrupted: ")) << child.stderrBytes();
  std::this_thread::sleep_for(300ms);  // a second report would come within this
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  EXPECT_GE(wav->seconds(), 1.0);
  const auto lines = child.stderrLines();
  ASSERT_EQ(lines.size(), 9u) << child.stderrBytes();
  EXPECT_EQ(lines[5], "tavrik-mic: capture interrupted: cannot write \"" + output +
                          "\": System error : No space left on device.");
  EXPECT_EQ(lines[8],
            "tavrik-mic: clean stop, " + std::to_string(wav->fileBytes) + " bytes captured");
}

TEST(AlsaInterruption, ADeviceThatGoesAwayIsReportedOnce) {
  AlsaDevice microphone("tone");
  if (!microphone.usable()) return;
  TempDir dir;
  const std::string output = dir / "out.wav";
  ChildProcess child = startTool(microphone, TAVRIK_BIN, output);
  ASSERT_TRUE(child.waitForOutput("recording started\n"));
  std::this_thread::sleep_for(500ms);
  microphone.killDaemon();
  ASSERT_TRUE(child.waitForOutput("capture interrupted: ")) << child.stderrBytes();
  std::this_thread::sleep_for(300ms);
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  EXPECT_GE(wav->seconds(), 0.4);
  const auto lines = child.stderrLines();
  ASSERT_EQ(lines.size(), 9u) << child.stderrBytes();
  EXPECT_EQ(lines[5],
            "tavrik-mic: capture interrupted: the microphone went away (Input/output error)");
}

// The disk is full when recording starts: the real reason, with the path,
// before the fixed line, and status 3.
TEST(AlsaInterruption, AFullDiskAtTheStartSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  AlsaDevice microphone("tone");
  if (!microphone.usable()) return;
  SmallDisk disk;
  ASSERT_TRUE(disk.mounted());
  std::system(("dd if=/dev/zero of=" + disk / "filler" + " bs=1k 2>/dev/null").c_str());
  const std::string output = disk / "out.wav";
  ChildProcess child = startTool(microphone, TAVRIK_BIN, output);
  EXPECT_EQ(child.wait(), 3) << child.stderrBytes();
  std::vector<std::string> expected = startLines(output);
  expected.pop_back();  // no "recording started"
  expected.push_back("tavrik-mic: cannot write \"" + output +
                     "\": System error : No space left on device.");
  expected.push_back(kRecordReturnedFalse);
  EXPECT_EQ(child.stderrLines(), expected);
}

// ALSA's null PCM gives zeros as fast as they are read. The capture is
// paced to the clock: the stop is answered at once, the file holds about
// the time that passed (at most 0.1% and one 10 ms period more), and the
// capture thread sleeps between periods instead of spinning on the device.
struct PacedReader {
  const char* name;
  std::vector<std::string> env;
};

void PrintTo(const PacedReader& reader, std::ostream* out) { *out << reader.name; }

class AlsaFasterThanRealTime : public testing::TestWithParam<PacedReader> {};

// Reads slower than one frame's time (a loaded or sanitized machine) find
// the clock's allowance grown again after every read: the tail must still end.
INSTANTIATE_TEST_SUITE_P(
    Readers, AlsaFasterThanRealTime,
    testing::Values(PacedReader{"Fast", {}},
                    PacedReader{"SlowerThanAFrame", withFaults({"TAVRIK_FAULT_SLOW_READ_US=200"})}),
    [](const auto& info) { return std::string(info.param.name); });

// The CPU time `pid` has used so far, all its threads (/proc/PID/stat).
double cpuSecondsOf(pid_t pid) {
  std::istringstream stat(test::readFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  // The name (field 2) may hold spaces: skip to its closing parenthesis.
  std::getline(stat, field, ')');
  for (int i = 3; i <= 13; ++i) stat >> field;
  long user = 0;
  long system = 0;
  stat >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_P(AlsaFasterThanRealTime, IsPacedToTheClock) {
  AlsaDevice device("null");
  if (!device.usable()) return;
  TempDir dir;
  const std::string output = dir / "out.wav";
  const auto spawned = std::chrono::steady_clock::now();
  ChildProcess child = startTool(device, TAVRIK_BIN, output, GetParam().env);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  const auto started = std::chrono::steady_clock::now();
  const double cpuAtStart = cpuSecondsOf(child.pid());
  std::this_thread::sleep_for(1s);
  const double cpuUsed = cpuSecondsOf(child.pid()) - cpuAtStart;
  const auto signalled = std::chrono::steady_clock::now();
  child.sendSignal(SIGTERM);
  const int status = child.wait(10s);
  const auto answered = std::chrono::steady_clock::now();
  // The null device's zeros are judged as no audio (status 5).
  ASSERT_EQ(status, 5) << child.stderrBytes();
  // 1 s, and what a sanitized build takes to exit.
  EXPECT_LT(answered - signalled, 1500ms)
      << "the stop waited behind the device (the tool's promise: a verdict within 1 s of the stop)";
  // Measured: 10-20 ms plain, well under 0.2 s under ThreadSanitizer; a
  // thread that polls the ever-ready device instead of sleeping until the
  // clock allows a period burns most of a core (0.5-1 s here, even loaded).
  EXPECT_LT(cpuUsed, 0.3) << "the capture spins instead of sleeping";
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  EXPECT_EQ(child.stderrLines(), test::silentStopLines(output, wav->fileBytes, test::kMutedCause));
  // The pacing's allowance keeps growing until the tool handles the stop,
  // some time after the signal: its exit bounds that moment. The file
  // starts when the device does, after the spawn.
  const double passed = std::chrono::duration<double>(answered - spawned).count();
  const double held = std::chrono::duration<double>(signalled - started).count();
  EXPECT_LE(wav->seconds(), passed * 1.001 + 0.010) << "more audio than time passed";
  EXPECT_GE(wav->seconds(), held) << "the pacing lost audio";
}

// The disk fills up with the tail, while the stop is being handled: the
// main loop will not run again, yet the parent hears of it, once, before
// the verdict. The capture thread is held (ptrace) while the disk is
// filled and the stop signal sent, so that its next write is the tail's.
TEST(AlsaInterruption, AFullDiskDuringTheStopIsReported) {
  if (geteuid() != 0) GTEST_SKIP() << "mounts a small tmpfs and stalls a thread with ptrace";
  AlsaDevice microphone("tone");
  if (!microphone.usable()) return;
  SmallDisk disk;
  ASSERT_TRUE(disk.mounted());
  const std::string output = disk / "out.wav";
  ChildProcess child = startTool(microphone, TAVRIK_BIN, output);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(300ms);
  const std::optional<pid_t> capture = test::threadNamed(child.pid(), "alsa-capture");
  ASSERT_TRUE(capture);
  ASSERT_EQ(ptrace(PTRACE_SEIZE, *capture, nullptr, nullptr), 0);
  ASSERT_EQ(ptrace(PTRACE_INTERRUPT, *capture, nullptr, nullptr), 0);
  ASSERT_EQ(waitpid(*capture, nullptr, __WALL), *capture);
  // Whatever room is left goes to another file.
  std::system(("dd if=/dev/zero of=" + disk / "filler" + " bs=1k 2>/dev/null").c_str());
  child.sendSignal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(ptrace(PTRACE_DETACH, *capture, nullptr, nullptr), 0);
  EXPECT_EQ(child.wait(), 0) << child.stderrBytes();
  const auto lines = child.stderrLines();
  ASSERT_EQ(lines.size(), 9u) << child.stderrBytes();
  EXPECT_EQ(lines[5], "tavrik-mic: stopping (reason=SIGTERM)");
  EXPECT_EQ(lines[6], "tavrik-mic: capture interrupted: cannot write \"" + output +
                          "\": System error : No space left on device.");
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
}

// The pulse plugin's open and set-up talk to its server; on a stopped
// server they block with no limit of their own. The parent's stop is still
// answered within a second, and without one the start is given up in
// bounded time, with the statuses of a hung sound server.
TEST(AlsaHungDevice, AStopDuringTheOpenIsAnsweredAtOnce) {
  AlsaDevice device("tone");
  if (!device.usable()) return;
  device.freezeDaemon();
  TempDir dir;
  ChildProcess child = startTool(device, TAVRIK_BIN, dir / "out.wav");
  ASSERT_TRUE(child.waitForOutput("starting (output="));
  std::this_thread::sleep_for(300ms);
  const auto signalled = std::chrono::steady_clock::now();
  child.sendSignal(SIGTERM);
  const int status = child.wait(20s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  device.thawDaemon();
  EXPECT_EQ(status, 8) << child.stderrBytes();
  EXPECT_LT(took, 1500ms)
      << "the verdict waited for the device (the tool's promise: within 1 s)";  // a sanitized exit
                                                                                // is slow
  const auto lines = child.stderrLines();
  ASSERT_EQ(lines.size(), 2u) << child.stderrBytes();
  EXPECT_EQ(lines[1].rfind("tavrik-mic: received SIGTERM during initialization — ", 0), 0u);
}

TEST(AlsaHungDevice, WithoutAStopTheOpenIsGivenUp) {
  AlsaDevice device("tone");
  if (!device.usable()) return;
  device.freezeDaemon();
  TempDir dir;
  const auto spawned = std::chrono::steady_clock::now();
  ChildProcess child = startTool(device, TAVRIK_BIN, dir / "out.wav");
  const int status = child.wait(25s);
  const auto took = std::chrono::steady_clock::now() - spawned;
  device.thawDaemon();
  EXPECT_EQ(status, 3) << child.stderrBytes();
  EXPECT_LT(took, 8s) << "given up later than the tool's 5 s";
  std::vector<std::string> expected = {"tavrik-mic: starting (output=" + dir / "out.wav" + ")"};
  auto givenUp = unknownThenNoStart("");
  givenUp[4] =
      "tavrik-mic: no sound server answered; ALSA device \"default\" did not finish opening "
      "within 5 s";
  expected.insert(expected.end(), givenUp.begin(), givenUp.end());
  EXPECT_EQ(child.stderrLines(), expected);
}

// The server stops in the middle of the recording: the capture thread's
// reads get nothing, and the stop is still answered within a second.
TEST(AlsaHungDevice, AStallMidRecordingDoesNotHoldUpTheStop) {
  AlsaDevice device("tone");
  if (!device.usable()) return;
  TempDir dir;
  const std::string output = dir / "out.wav";
  ChildProcess child = startTool(device, TAVRIK_BIN, output);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(300ms);
  device.freezeDaemon();
  std::this_thread::sleep_for(200ms);
  const auto signalled = std::chrono::steady_clock::now();
  child.sendSignal(SIGTERM);
  const int status = child.wait(20s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  device.thawDaemon();
  EXPECT_EQ(status, 0) << child.stderrBytes();
  EXPECT_LT(took, 1500ms) << "the verdict waited for the device (the tool's promise: within 1 s)";
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
}

// After a system suspend the device answers -ESTRPIPE: it is resumed and
// the recording goes on, as after an overrun, without a report.
TEST_F(AlsaRecording, ASuspendIsRecoveredFrom) {
  const std::string output = dir / "out.wav";
  const auto spawned = std::chrono::steady_clock::now();
  ChildProcess child =
      startTool(*microphone, TAVRIK_BIN, output, withFaults({"TAVRIK_FAULT_SUSPEND_AT_MS=300"}));
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const auto stopped = std::chrono::steady_clock::now();
  child.sendSignal(SIGTERM);
  ASSERT_EQ(child.wait(), 0) << child.stderrBytes();
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_EQ(child.stderrLines().size(), 8u)
      << "reported as an interruption: " << child.stderrBytes();
  // The device runs from before "recording started" (how long before
  // depends on the machine's speed): the file holds at least the hold and
  // at most everything since the spawn, the suspended stretch included.
  const double held = std::chrono::duration<double>(stopped - started).count();
  const double sinceSpawn = std::chrono::duration<double>(stopped - spawned).count();
  EXPECT_GE(wav->seconds(), held - 0.1);
  EXPECT_LE(wav->seconds(), sinceSpawn + 0.1);
}

// A device that holds audio captured before the stop where it cannot be
// read yet (a sound card's delay counts what is still in its hardware):
// the stop waits for it, and the file reaches the signal.
TEST_F(AlsaRecording, TheTailWaitsForTheDelayTheDeviceReports) {
  const std::string output = dir / "out.wav";
  ChildProcess child = startTool(*microphone, TAVRIK_BIN, output,
                                 withFaults({"TAVRIK_FAULT_HOLD_BACK=1600"}));  // 100 ms
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(500ms);
  const auto stopped = std::chrono::steady_clock::now();
  child.sendSignal(SIGTERM);
  ASSERT_EQ(child.wait(), 0) << child.stderrBytes();
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  const double held = std::chrono::duration<double>(stopped - started).count();
  // Without the wait the file ends 100 ms before the signal.
  EXPECT_GE(wav->seconds(), held) << "the audio in flight was not waited for";
}

// Without a sound server, the error of the device's open decides the
// status: no rights to it (file permissions, or a container's device rules
// that refuse it) is a denial; a device another program holds or one that
// does not exist says nothing about access, and the recorder does not start.
struct OpenErrorCase {
  std::string name;
  int error;
  std::vector<std::string> lines;  // after "starting"
  int status;
};

void PrintTo(const OpenErrorCase& c, std::ostream* out) { *out << c.name; }

class AlsaOpenError : public testing::TestWithParam<OpenErrorCase> {
 protected:
  static void SetUpTestSuite() { device = new AlsaDevice("tone"); }
  static void TearDownTestSuite() { delete device; }
  void SetUp() override { device->usable(); }  // else failed or skipped

  static AlsaDevice* device;
};

AlsaDevice* AlsaOpenError::device = nullptr;

TEST_P(AlsaOpenError, DecidesTheStatus) {
  const OpenErrorCase& c = GetParam();
  TempDir dir;
  const std::string output = dir / "out.wav";
  ChildProcess child =
      startTool(*device, TAVRIK_BIN, output,
                withFaults({"TAVRIK_FAULT_OPEN_ERRNO=" + std::to_string(c.error)}));
  EXPECT_EQ(child.wait(), c.status) << child.stderrBytes();
  std::vector<std::string> expected = {"tavrik-mic: starting (output=" + output + ")"};
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  EXPECT_EQ(child.stderrLines(), expected);
  EXPECT_FALSE(test::fileExists(output));
}

const std::vector<std::string> kDeniedLines = {
    "tavrik-mic: TCC mic auth=2 (denied)",
    "tavrik-mic: microphone access denied for the parent process. Grant your editor access in "
    "System Settings → Privacy & Security → Microphone, then fully quit and reopen the editor "
    "(Cmd+Q, not just window close)."};

INSTANTIATE_TEST_SUITE_P(
    Errors, AlsaOpenError,
    testing::Values(OpenErrorCase{"NoRightsIsDenied", EACCES, kDeniedLines, 7},
                    OpenErrorCase{"RefusedByDeviceRulesIsDenied", EPERM, kDeniedLines, 7},
                    OpenErrorCase{"ABusyDeviceIsUnknown", EBUSY,
                                  unknownThenNoStart("Device or resource busy"), 3},
                    OpenErrorCase{"NoSuchDeviceIsUnknown", ENOENT,
                                  unknownThenNoStart("No such file or directory"), 3}),
    [](const testing::TestParamInfo<OpenErrorCase>& info) { return info.param.name; });

// An empty PULSE_SERVER is no server address at all (libpulse:
// PA_ERR_INVALIDSERVER): like no server, it leaves the microphone to ALSA.
TEST(AlsaWithoutServer, AnEmptyServerAddressRecordsTheAlsaDevice) {
  AlsaDevice device("tone");
  if (!device.usable()) return;
  TempDir dir;
  const std::string output = dir / "out.wav";
  std::vector<std::string> argv = device.env();
  argv[2] = "PULSE_SERVER=";
  argv.push_back(TAVRIK_BIN);
  argv.push_back(output);
  ChildProcess child(argv);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(500ms);
  child.sendSignal(SIGTERM);
  ASSERT_EQ(child.wait(), 0) << child.stderrBytes();
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_NEAR(toneOf(*wav), kToneHz, 3);
}

// A device that overruns when its reader stalls: the plug layer on the
// JACK plugin, reaching a private JACK server (testmic.sh jack-start).
class JackDevice {
 public:
  JackDevice() {
    ready_ = test::testmic("jack-start", dir_.path(), "", &reason_) == 0 &&
             test::testmic("alsa-config", dir_.path(), "--device jack", &reason_) == 0;
  }
  ~JackDevice() { test::testmic("stop", dir_.path()); }
  bool usable() const { return test::rigUsable(ready_, "the JACK device", reason_); }
  std::vector<std::string> env() const {
    std::string name = test::readFile(dir_ / "jack.name");
    name.erase(name.find_last_not_of('\n') + 1);
    return {"env", "HOME=" + dir_ / "alsa-home", "PULSE_SERVER=unix:" + dir_ / "no-server",
            "JACK_DEFAULT_SERVER=" + name};
  }

 private:
  TempDir dir_;
  bool ready_ = false;
  std::string reason_;
};

// Stops one thread, not the whole process (ptrace works per thread), so
// that the device keeps running while its reader does not.
bool stallThread(pid_t tid, std::chrono::milliseconds stall) {
  if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
  if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 ||
      waitpid(tid, nullptr, __WALL) != tid) {
    return false;
  }
  std::this_thread::sleep_for(stall);
  return ptrace(PTRACE_DETACH, tid, nullptr, nullptr) == 0;
}

// The capture thread stalls for longer than the device's buffer (0.5 s):
// the device overruns and the audio of that stretch is lost. The file keeps
// the wall time, the stretch written as silence, and the recording goes on
// without a report.
TEST(AlsaOverrun, TheLostStretchKeepsItsPlaceInTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "stalls a thread of the tool with ptrace";
  JackDevice device;
  if (!device.usable()) return;
  TempDir dir;
  const std::string output = dir / "out.wav";
  std::vector<std::string> argv = device.env();
  argv.push_back(TAVRIK_BIN);
  argv.push_back(output);
  ChildProcess child(argv);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  const std::optional<pid_t> capture = test::threadNamed(child.pid(), "alsa-capture");
  ASSERT_TRUE(capture);
  ASSERT_TRUE(stallThread(*capture, 1500ms));
  std::this_thread::sleep_for(300ms);
  const auto stopped = std::chrono::steady_clock::now();
  child.sendSignal(SIGTERM);
  ASSERT_EQ(child.wait(), 5) << child.stderrBytes();  // JACK's silence: no audio
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_EQ(child.stderrLines(), test::silentStopLines(output, wav->fileBytes, test::kMutedCause));
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  const double held = std::chrono::duration<double>(stopped - started).count();
  // Without the silence the file would be a second short.
  EXPECT_NEAR(wav->seconds(), held, 0.1);
}

// A device resumed after a suspend captures nothing until it is started
// again; alsa-lib would start it only at the next read, after the poll
// that waits for audio it is not capturing. Suspended every 100 ms on a
// device with real timing, the recording keeps the wall time: unaccounted
// gaps would add up to tens of milliseconds missing from the file.
TEST(AlsaSuspend, EveryRecoveryKeepsTheWallTime) {
  JackDevice device;
  if (!device.usable()) return;
  TempDir dir;
  const std::string output = dir / "out.wav";
  std::vector<std::string> argv = device.env();
  const auto faults = withFaults({"TAVRIK_FAULT_SUSPEND_EVERY_MS=100"});
  argv.insert(argv.end(), faults.begin(), faults.end());
  argv.push_back(TAVRIK_BIN);
  argv.push_back(output);
  ChildProcess child(argv);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const auto stopped = std::chrono::steady_clock::now();
  child.sendSignal(SIGTERM);
  ASSERT_EQ(child.wait(), 5) << child.stderrBytes();  // JACK's silence: no audio
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_EQ(child.stderrLines(), test::silentStopLines(output, wav->fileBytes, test::kMutedCause))
      << "reported as an interruption";
  EXPECT_TRUE(wav->consistent());
  // The file starts before "recording started" and ends with the tail in
  // flight at the stop. Measured over the hold: 7-16 ms more (-2 to +47
  // under ThreadSanitizer); 70-90 ms less without the restart.
  const double held = std::chrono::duration<double>(stopped - started).count();
  EXPECT_GE(wav->seconds(), held - 0.04)
      << "the recoveries lost audio the file does not account for";
}

// Without a sound server, opening the device decides the status. Run as a
// user other than root, whom file permissions do not stop.
struct AccessCase {
  std::string name;
  std::string device;
  std::vector<std::string> lines;  // after "starting"
  int status;
};

void PrintTo(const AccessCase& c, std::ostream* out) { *out << c.name; }

class AlsaAccess : public testing::TestWithParam<AccessCase> {};

TEST_P(AlsaAccess, TheDeviceOpenDecidesTheStatus) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the tool as nobody";
  const AccessCase& c = GetParam();
  AlsaDevice device(c.device);
  if (!device.usable()) return;
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  const std::string tool = dir / "tavrik-mic";
  std::filesystem::copy_file(TAVRIK_BIN, tool);
  const std::string output = dir / "out.wav";
  std::vector<std::string> argv = {"runuser", "-u", "nobody", "--"};
  for (const std::string& word : device.env()) argv.push_back(word);
  argv.push_back(tool);
  argv.push_back(output);
  ChildProcess child(argv);
  EXPECT_EQ(child.wait(), c.status) << child.stderrBytes();
  std::vector<std::string> expected = {"tavrik-mic: starting (output=" + output + ")"};
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  EXPECT_EQ(child.stderrLines(), expected);
  EXPECT_FALSE(test::fileExists(output));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, AlsaAccess,
    testing::Values(
        AccessCase{"NoRightsIsDenied",
                   "locked",
                   {"tavrik-mic: TCC mic auth=2 (denied)",
                    "tavrik-mic: microphone access denied for the parent process. Grant your "
                    "editor access in System Settings → Privacy & Security → Microphone, then "
                    "fully quit and reopen the editor (Cmd+Q, not just window close)."},
                   7},
        AccessCase{"NoSuchDeviceIsUnknown", "missing",
                   unknownThenNoStart("No such file or directory"), 3},
        AccessCase{"ADeviceWhoseServerIsGoneIsUnknown", "refused",
                   unknownThenNoStart("Connection refused"), 3}),
    [](const testing::TestParamInfo<AccessCase>& info) { return info.param.name; });

// A device whose first audio comes late (the pulse plugin's server waking
// its source; the fault shim holds it back): "recording started" waits for
// it; a stop meanwhile is answered at once; nothing for 5 s fails the start.
TEST_F(AlsaRecording, ALateDeviceStartsTheRecordingWithItsFirstAudio) {
  const std::string output = dir / "out.wav";
  ChildProcess child =
      startTool(*microphone, TAVRIK_BIN, output, withFaults({"TAVRIK_FAULT_FIRST_READ_MS=1000"}));
  test::expectTheToneFromRecordingStartedOn(child, output, kToneHz, 1000ms);
}

TEST_F(AlsaRecording, AStopWhileTheFirstAudioIsAwaitedIsAnsweredAtOnce) {
  const std::string output = dir / "out.wav";
  ChildProcess child =
      startTool(*microphone, TAVRIK_BIN, output, withFaults({"TAVRIK_FAULT_FIRST_READ_MS=3000"}));
  test::expectAStopDuringTheWaitToBeAnsweredAtOnce(child, output);
}

TEST_F(AlsaRecording, ADeviceThatDeliversNothingFor5sFailsTheStart) {
  const std::string output = dir / "out.wav";
  ChildProcess child =
      startTool(*microphone, TAVRIK_BIN, output, withFaults({"TAVRIK_FAULT_FIRST_READ_MS=8000"}));
  test::expectTheStartToBeGivenUp(child, output);
}

// Choosing the microphone without a sound server: two devices of the
// user's asoundrc, each the pulse plugin on a daemon of its own with a tone
// of its own (the default 440 Hz, the headset 660 Hz), named there with the
// hints alsa-lib lists.
class AlsaChosenDevice : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    desk = new TestMicrophone("--tone 440");
    headset = new TestMicrophone("--tone 660");
  }
  static void TearDownTestSuite() {
    delete desk;
    delete headset;
  }
  void SetUp() override {
    if (!desk->usable() || !headset->usable()) return;
    const std::string home = dir / "alsa-home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    test::writeFile(home + "/.asoundrc", pulsePcm("!default", *desk, "Desk microphone") +
                                             pulsePcm("headset", *headset, "Headset"));
  }

  static std::string pulsePcm(const std::string& name, const TestMicrophone& daemon,
                              const std::string& description) {
    return "pcm." + name + " {\n  type pulse\n  server \"unix:" + daemon.dir() +
           "/native\"\n  hint { show on description \"" + description + "\" }\n}\n";
  }
  // This configuration, and no sound server the tool's own lookup finds.
  std::vector<std::string> env() const {
    return {"HOME=" + dir / "alsa-home", "PULSE_SERVER=unix:" + dir / "no-server"};
  }
  ChildProcess record(const std::string& device, const std::string& output) const {
    return ChildProcess({TAVRIK_BIN, "--device", device, output}, env());
  }

  static TestMicrophone* desk;
  static TestMicrophone* headset;
  TempDir dir;
};

TestMicrophone* AlsaChosenDevice::desk = nullptr;
TestMicrophone* AlsaChosenDevice::headset = nullptr;

TEST_F(AlsaChosenDevice, BothAreListedByTheirConfigurationNames) {
  const test::DeviceListing listing = test::listDevices(TAVRIK_BIN, env(), dir.path());
  EXPECT_EQ(listing.status, 0) << testing::PrintToString(listing.lines);
  EXPECT_TRUE(listing.lines.empty()) << testing::PrintToString(listing.lines);
  const auto& devices = listing.devices;
  const auto listed = [&devices](const std::string& line) {
    return std::count(devices.begin(), devices.end(), line);
  };
  EXPECT_EQ(listed(test::deviceLine("default", "Desk microphone", true, false)), 1)
      << testing::PrintToString(devices);
  EXPECT_EQ(listed(test::deviceLine("headset", "Headset", false, false)), 1);
  EXPECT_EQ(test::defaultsIn(devices), 1);
}

TEST_F(AlsaChosenDevice, TheChosenOneIsRecordedNotTheDefault) {
  const std::string output = dir / "out.wav";
  ChildProcess child = record("headset", output);
  test::expectTheChosenToneOnly(child, output, 660, kToneHz);
}

// A name no configuration defines, and a sound card that is not plugged in
// (by the names its hints give it): alsa-lib's reasons differ, the user's
// case does not.
struct MissingAlsaDevice {
  std::string name;
  std::string id;
  std::string reason;
};

void PrintTo(const MissingAlsaDevice& c, std::ostream* out) { *out << c.id; }

class AlsaMissingDevice : public AlsaChosenDevice,
                          public testing::WithParamInterface<MissingAlsaDevice> {};

TEST_P(AlsaMissingDevice, FailsTheStartNamingIt) {
  const MissingAlsaDevice& c = GetParam();
  const std::string output = dir / "out.wav";
  ChildProcess child = record(c.id, output);
  EXPECT_EQ(child.wait(), 3) << child.stderrBytes();
  std::vector<std::string> expected = {"tavrik-mic: starting (output=" + output + ")"};
  std::vector<std::string> failed = unknownThenNoStart("");
  failed[4] = "tavrik-mic: the microphone \"" + c.id + "\" does not exist (" + c.reason + ")";
  expected.insert(expected.end(), failed.begin(), failed.end());
  EXPECT_EQ(child.stderrLines(), expected);
  EXPECT_FALSE(test::fileExists(output));
}

INSTANTIATE_TEST_SUITE_P(
    Ids, AlsaMissingDevice,
    testing::Values(MissingAlsaDevice{"Undefined", "nosuch", "No such file or directory"},
                    MissingAlsaDevice{"Odd", "with \"quotes\" and \\", "No such file or directory"},
                    MissingAlsaDevice{"Unplugged", "hw:CARD=Gone,DEV=0", "No such device"},
                    // How the hints name a USB microphone's own default.
                    MissingAlsaDevice{"UnpluggedCardsDefault", "default:CARD=Gone",
                                      "Invalid argument"}),
    [](const testing::TestParamInfo<MissingAlsaDevice>& info) { return info.param.name; });

}  // namespace
