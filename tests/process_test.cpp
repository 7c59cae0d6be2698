// The tool's process contract, driven through the scripted platform: operand
// check, start line, stop signals and the verdict on the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace {

using test::ChildProcess;
using test::TempDir;
using namespace std::chrono_literals;

const std::string kNoAudio =
    "tavrik-mic: no audio captured — file is missing or empty. AVAudioRecorder.record() returned "
    "true but the OS delivered zero samples. This is the macOS \"silent TCC denial\" mode: TCC "
    "says authorized but the audio subsystem is suppressing capture. Try: tccutil reset "
    "Microphone, then re-grant in System Settings → Privacy & Security → Microphone, then Cmd+Q "
    "the editor and reopen.";

std::string headerOnly(int bytes) {
  return "tavrik-mic: empty WAV (" + std::to_string(bytes) +
         " bytes — header only). Microphone produced no audio samples during recording. Check "
         "that an input device is selected (System Settings → Sound → Input) and that the input "
         "level meter moves when you speak.";
}

std::string duringInitialization(const std::string& reason) {
  return "tavrik-mic: received " + reason +
         " during initialization — recorder was still setting up the audio session and never "
         "started capturing. The parent likely sent stop too quickly after start (audio session "
         "warmup is 50-300ms on cold start); consider holding the mic button longer or check "
         "that the extension isn't auto-stopping immediately.";
}

// The lines of a start-up that reaches "recording started".
std::vector<std::string> startedLines(const std::string& output) {
  return {"tavrik-mic: starting (output=" + output + ")", "tavrik-mic: TCC mic auth=3 (authorized)",
          "tavrik-mic: constructing AVAudioRecorder…",
          "tavrik-mic: AVAudioRecorder constructed; calling record()…",
          "tavrik-mic: recording started"};
}

std::vector<std::string> plus(std::vector<std::string> lines,
                              const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

struct Scripted {
  TempDir dir;
  std::string output = dir / "out.wav";
  std::string trace = dir / "trace";
  std::vector<std::string> env = {"TAVRIK_TEST_TRACE=" + trace};

  ChildProcess start(const std::vector<std::string>& more = {}) {
    return ChildProcess({TAVRIK_SCRIPTED_BIN, output}, plus(env, more));
  }
  std::vector<std::string> calls() const { return test::splitLines(test::readFile(trace)); }
};

TEST(Usage, MissingOperandPrintsUsageAndTouchesNothing) {
  Scripted run;
  ChildProcess child({TAVRIK_SCRIPTED_BIN}, run.env);
  EXPECT_EQ(child.wait(), 2);
  EXPECT_EQ(child.stderrBytes(), "tavrik-mic: usage: tavrik-mic <output-file.wav>\n");
  EXPECT_FALSE(test::fileExists(run.trace)) << "no platform call may happen";
}

struct StartLineCase {
  std::vector<std::string> operands;
  std::string shownRelativeToCwd;
};

class StartLine : public testing::TestWithParam<StartLineCase> {};

TEST_P(StartLine, ShowsTheAbsolutePathOfTheFirstOperand) {
  TempDir cwd;
  std::vector<std::string> argv = {TAVRIK_SCRIPTED_BIN};
  argv.insert(argv.end(), GetParam().operands.begin(), GetParam().operands.end());
  ChildProcess child(argv, {"TAVRIK_TEST_INIT_ERROR=scripted failure"}, cwd.path());
  EXPECT_EQ(child.wait(), 4);
  EXPECT_EQ(child.stderrBytes(), "tavrik-mic: starting (output=" + cwd.path() +
                                     GetParam().shownRelativeToCwd +
                                     ")\n"
                                     "tavrik-mic: TCC mic auth=3 (authorized)\n"
                                     "tavrik-mic: constructing AVAudioRecorder…\n"
                                     "tavrik-mic: recorder init failed: scripted failure\n");
}

INSTANTIATE_TEST_SUITE_P(
    Operands, StartLine,
    testing::Values(StartLineCase{{"out.wav"}, "/out.wav"},
                    StartLineCase{{"sub/../out.wav", "second.wav", "third"}, "/sub/../out.wav"},
                    StartLineCase{{""}, ""},  // only the count of operands is checked
                    StartLineCase{{"line\nfeed.wav"}, "/line\nfeed.wav"}));

TEST(StartLine, AbsoluteOperandIsShownAsGiven) {
  ChildProcess child({TAVRIK_SCRIPTED_BIN, "/nonexistent/dir/x.wav"}, {"TAVRIK_TEST_INIT_ERROR=e"});
  EXPECT_EQ(child.wait(), 4);
  EXPECT_EQ(child.stderrLines().at(0), "tavrik-mic: starting (output=/nonexistent/dir/x.wav)");
  EXPECT_EQ(child.stderrLines().at(2).size() + 1, 44u) << "the ellipsis is three UTF-8 bytes";
}

struct VerdictCase {
  std::string stopSize;  // what stop() leaves: a byte count or "none"
  int status;
  std::string sizeShown;
  std::string lastLine;
  size_t lastLineBytes;  // with its line feed; 0: not checked
};

class Verdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(Verdict, FollowsTheSizeOfTheFileAfterStop) {
  const VerdictCase& c = GetParam();
  Scripted run;
  ChildProcess child = run.start({"TAVRIK_TEST_STOP_SIZE=" + c.stopSize});
  ASSERT_TRUE(child.waitForOutput("recording started\n"));
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), c.status);
  EXPECT_EQ(child.stderrLines(),
            plus(startedLines(run.output),
                 {"tavrik-mic: stopping (reason=SIGTERM)",
                  "tavrik-mic: post-stop file size=" + c.sizeShown + " bytes", c.lastLine}));
  if (c.lastLineBytes != 0) {
    EXPECT_EQ(c.lastLine.size() + 1, c.lastLineBytes);
  }
  // The file is left as the recorder made it, whatever the verdict.
  EXPECT_EQ(test::fileExists(run.output), c.stopSize != "none");
}

INSTANTIATE_TEST_SUITE_P(
    FileSizes, Verdict,
    testing::Values(VerdictCase{"none", 5, "-1", kNoAudio, 383},
                    VerdictCase{"0", 5, "0", kNoAudio, 383},
                    VerdictCase{"1", 6, "1", headerOnly(1), 0},
                    VerdictCase{"44", 6, "44", headerOnly(44), 235},
                    VerdictCase{"64", 6, "64", headerOnly(64), 0},
                    VerdictCase{"65", 0, "65", "tavrik-mic: clean stop, 65 bytes captured", 0}));

// A parent may start the tool with descriptors 0-2 closed. Whatever the
// tool opens first would then become one of them: a signalfd or the output
// file on fd 2 would collect every stray library message. After start-up
// all three lead to /dev/null, and the lines reach a parent that gave a
// stderr all the same.
class ClosedAtSpawn : public testing::TestWithParam<std::vector<int>> {};

std::string linkOf(pid_t pid, int fd) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  std::string target(4096, '\0');
  const ssize_t length = readlink(path.c_str(), target.data(), target.size());
  return length < 0 ? "(closed)" : target.substr(0, static_cast<size_t>(length));
}

TEST_P(ClosedAtSpawn, StandardDescriptorsLeadToDevNull) {
  Scripted run;
  const std::vector<int>& closed = GetParam();
  const bool stderrGiven = std::find(closed.begin(), closed.end(), 2) == closed.end();
  ChildProcess child({TAVRIK_SCRIPTED_BIN, run.output}, run.env, "", {closed, false});
  if (stderrGiven) {
    ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  } else {
    // Every descriptor of the start-up is open once the recorder is asked to record.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (test::readFile(run.trace).find("record\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  }
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(linkOf(child.pid(), fd), "/dev/null") << "fd " << fd;
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  const std::vector<std::string> stopLines = {"tavrik-mic: stopping (reason=SIGTERM)",
                                              "tavrik-mic: post-stop file size=1044 bytes",
                                              "tavrik-mic: clean stop, 1044 bytes captured"};
  EXPECT_EQ(child.stderrLines(),
            stderrGiven ? plus(startedLines(run.output), stopLines) : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedAtSpawn,
                         testing::Values(std::vector<int>{0, 1, 2}, std::vector<int>{0, 1},
                                         std::vector<int>{2}),
                         [](const auto& info) {
                           std::string name = "Closed";
                           for (const int fd : info.param) name += std::to_string(fd);
                           return name;
                         });

struct BusyCase {
  int signo;
  std::string reason;
  std::string busyCall;
  std::string lineBeforeCall;
};

class StopDuringStartup : public testing::TestWithParam<BusyCase> {};

// A stop that arrives while start-up is busy waits for the main loop: it is
// handled once, after "recording started", and stops the recorder.
TEST_P(StopDuringStartup, IsHandledOnceRecordingHasStarted) {
  const BusyCase& c = GetParam();
  Scripted run;
  ChildProcess child = run.start({"TAVRIK_TEST_BUSY_IN=" + c.busyCall, "TAVRIK_TEST_BUSY_MS=400"});
  ASSERT_TRUE(child.waitForOutput(c.lineBeforeCall));
  child.sendSignal(c.signo);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.stderrLines(),
            plus(startedLines(run.output), {"tavrik-mic: stopping (reason=" + c.reason + ")",
                                            "tavrik-mic: post-stop file size=1044 bytes",
                                            "tavrik-mic: clean stop, 1044 bytes captured"}));
  EXPECT_EQ(run.calls(), (std::vector<std::string>{"auth", "construct", "record", "stop"}));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopDuringStartup,
    testing::Values(BusyCase{SIGTERM, "SIGTERM", "construct", "constructing AVAudioRecorder…\n"},
                    BusyCase{SIGINT, "SIGINT", "construct", "constructing AVAudioRecorder…\n"},
                    BusyCase{SIGTERM, "SIGTERM", "record", "calling record()…\n"},
                    BusyCase{SIGINT, "SIGINT", "record", "calling record()…\n"}));

TEST(StopSignals, ABurstOfBothStopsOnce) {
  Scripted run;
  ChildProcess child = run.start({"TAVRIK_TEST_BUSY_IN=record", "TAVRIK_TEST_BUSY_MS=300"});
  ASSERT_TRUE(child.waitForOutput("calling record()…\n"));
  for (int i = 0; i < 100; ++i) child.sendSignal(i % 2 == 0 ? SIGTERM : SIGINT);
  EXPECT_EQ(child.wait(), 0);
  const std::vector<std::string> lines = child.stderrLines();
  ASSERT_EQ(lines.size(), 8u) << child.stderrBytes();
  EXPECT_TRUE(lines[5] == "tavrik-mic: stopping (reason=SIGTERM)" ||
              lines[5] == "tavrik-mic: stopping (reason=SIGINT)")
      << lines[5];
  EXPECT_EQ(lines[7], "tavrik-mic: clean stop, 1044 bytes captured");
  EXPECT_EQ(run.calls().back(), "stop");
}

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Threads that keep every core busy while they live, so that the tool is
// preempted at any point of its start-up, as on a loaded machine.
class Load {
 public:
  Load() {
    for (unsigned i = 0; i < cores(); ++i) {
      spinners_.emplace_back([this] {
        while (!done_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~Load() {
    done_ = true;
    for (std::thread& spinner : spinners_) spinner.join();
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

 private:
  std::atomic<bool> done_ = false;
  std::vector<std::thread> spinners_;
};

// ThreadSanitizer sleeps a second at each exit (its atexit_sleep_ms), which
// is its own cost, not the tool's.
std::string withoutSanitizerExitSleep() {
  const char* options = std::getenv("TSAN_OPTIONS");
  return "TSAN_OPTIONS=" + std::string(options != nullptr ? options : "") + ":atexit_sleep_ms=0";
}

// Sends `signo` the moment the first line arrives: "" when the stop was
// heard, else what became of it.
std::string stopAtTheFirstLine(const std::string& output, int signo) {
  ChildProcess child({TAVRIK_SCRIPTED_BIN, output}, {withoutSanitizerExitSleep()});
  if (!child.waitForOutput("tavrik-mic: starting (")) return "no first line";
  child.sendSignal(signo);
  const int status = child.wait(10s);
  if (status == 0) return "";
  const std::string what = status == -1            ? "the stop was lost (killed after 10 s)"
                           : status == 128 + signo ? "the signal ended the tool, no verdict"
                                                   : "status " + std::to_string(status);
  return std::string(strsignal(signo)) + ": " + what + "\n" + child.stderrBytes();
}

// A parent may stop the tool the moment it reads the first line: the line
// means that both stops are heard. A stop sent before then would be lost
// (the tool records on until killed) or end the tool by the signal's
// default action, with no verdict. Many rounds, several at a time beside
// threads that keep the cores busy: the tool is preempted anywhere in its
// start-up, and a window of microseconds shows.
TEST(StopSignals, EitherStopSentAtTheFirstLineIsHeard) {
  constexpr int kRounds = 400;
  Scripted run;
  std::atomic<int> next = 0;
  std::mutex lock;
  std::string failure;
  {
    const Load load;
    std::vector<std::thread> parents;
    for (unsigned i = 0; i < 2 * cores(); ++i) {
      parents.emplace_back([&, output = run.dir / ("out" + std::to_string(i) + ".wav")] {
        for (int round = next++; round < kRounds; round = next++) {
          const std::string what = stopAtTheFirstLine(output, round % 2 == 0 ? SIGTERM : SIGINT);
          if (what.empty()) continue;
          const std::lock_guard<std::mutex> hold(lock);
          if (failure.empty()) failure = "round " + std::to_string(round) + ", " + what;
          next = kRounds;  // one is enough
        }
      });
    }
    for (std::thread& parent : parents) parent.join();
  }
  EXPECT_TRUE(failure.empty()) << "a stop sent at the first line must be heard; " << failure;
}

// What a stop costs a parent that reads: the verdict comes within tens of
// milliseconds of the signal, whatever lines are still on their way when
// the tool exits (an exit that waited out its grace for lines already
// taken cost 250 ms at most stops). A busy machine may hold up a few
// stops; one so starved that a signal takes more than a few milliseconds
// to become a line cannot time a stop at all, and the test says so.
TEST(StopSignals, AStopIsAnsweredWithinTensOfMilliseconds) {
  constexpr int kStops = 15;
  constexpr int kMostSlow = 3;
  // The tool's promise, for the build users get. A sanitizer build runs
  // every step several times slower; its bound still catches a stop that
  // waits on a timer (250 ms) instead of being woken.
  constexpr double kBoundMs = TAVRIK_SANITIZED ? 150 : 50;
  using Ms = std::chrono::duration<double, std::milli>;
  Scripted run;
  std::vector<double> heard;  // from the signal to the stopping line
  std::vector<double> ended;  // from the signal to the exit status
  for (int i = 0; i < kStops; ++i) {
    ChildProcess child({TAVRIK_SCRIPTED_BIN, run.output}, {withoutSanitizerExitSleep()});
    ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
    const auto signalled = std::chrono::steady_clock::now();
    child.sendSignal(SIGTERM);
    ASSERT_TRUE(child.waitForOutput("stopping (reason=SIGTERM)\n")) << child.stderrBytes();
    heard.push_back(Ms(std::chrono::steady_clock::now() - signalled).count());
    ASSERT_EQ(child.wait(), 0) << child.stderrBytes();
    ended.push_back(Ms(std::chrono::steady_clock::now() - signalled).count());
  }
  std::sort(heard.begin(), heard.end());
  std::sort(ended.begin(), ended.end());
  if (heard[kStops / 2] > 10) {
    GTEST_SKIP() << "the machine took " << heard[kStops / 2]
                 << " ms (median) to turn a signal into a line: too busy to time a stop";
  }
  std::string all;
  for (const double ms : ended) all += std::to_string(ms).substr(0, 5) + " ";
  EXPECT_LT(ended[kStops - 1 - kMostSlow], kBoundMs)
      << "the tool promises a verdict within tens of ms of a stop, and more than " << kMostSlow
      << " of " << kStops << " stops took longer than " << kBoundMs << " ms: " << all;
}

struct EarlyStopCase {
  int signo;
  std::string reason;
  size_t lineBytes;
};

class StopBeforeRecorder : public testing::TestWithParam<EarlyStopCase> {};

// A platform call that services the main queue while the recorder is being
// built lets the stop in before there is anything to stop.
TEST_P(StopBeforeRecorder, EndsWithStatus8AndStopsNothing) {
  const EarlyStopCase& c = GetParam();
  Scripted run;
  ChildProcess child = run.start({"TAVRIK_TEST_BUSY_IN=construct", "TAVRIK_TEST_BUSY_MS=400",
                                  "TAVRIK_TEST_PUMP_IN=construct"});
  ASSERT_TRUE(child.waitForOutput("constructing AVAudioRecorder…\n"));
  child.sendSignal(c.signo);
  EXPECT_EQ(child.wait(), 8);
  const std::vector<std::string> lines = child.stderrLines();
  ASSERT_EQ(lines.size(), 4u) << child.stderrBytes();
  EXPECT_EQ(lines[3], duringInitialization(c.reason));
  EXPECT_EQ(lines[3].size() + 1, c.lineBytes);
  EXPECT_EQ(run.calls(), (std::vector<std::string>{"auth", "construct"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopBeforeRecorder,
                         testing::Values(EarlyStopCase{SIGTERM, "SIGTERM", 334},
                                         EarlyStopCase{SIGINT, "SIGINT", 333}));

// The recorder is stored before record() is called: a stop let in while
// record() is still waiting for the server stops that recorder.
TEST(StopSignals, AStopLetInDuringRecordStopsTheRecorder) {
  Scripted run;
  ChildProcess child = run.start(
      {"TAVRIK_TEST_BUSY_IN=record", "TAVRIK_TEST_BUSY_MS=400", "TAVRIK_TEST_PUMP_IN=record"});
  ASSERT_TRUE(child.waitForOutput("calling record()…\n"));
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  std::vector<std::string> expected = startedLines(run.output);
  expected.pop_back();  // record() never returned
  EXPECT_EQ(child.stderrLines(), plus(expected, {"tavrik-mic: stopping (reason=SIGTERM)",
                                                 "tavrik-mic: post-stop file size=1044 bytes",
                                                 "tavrik-mic: clean stop, 1044 bytes captured"}));
  EXPECT_EQ(run.calls(), (std::vector<std::string>{"auth", "construct", "record", "stop"}));
}

struct RecordFailureCase {
  std::string name;
  std::string cause;  // what the platform knows of the failure, or ""
};

class RecordFailure : public testing::TestWithParam<RecordFailureCase> {};

// The fixed line stays last; a known cause comes on its own line before it.
TEST_P(RecordFailure, EndsWithStatus3AndTheFixedLineLast) {
  Scripted run;
  ChildProcess child =
      run.start({"TAVRIK_TEST_RECORD=false", "TAVRIK_TEST_RECORD_ERROR=" + GetParam().cause});
  EXPECT_EQ(child.wait(), 3);
  std::vector<std::string> expected = startedLines(run.output);
  expected.pop_back();
  if (!GetParam().cause.empty()) expected.push_back("tavrik-mic: " + GetParam().cause);
  expected.push_back(
      "tavrik-mic: AVAudioRecorder.record() returned false — usually means TCC denied between "
      "probe and record(), or the audio session couldn't be acquired.");
  EXPECT_EQ(child.stderrLines(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, RecordFailure,
    testing::Values(RecordFailureCase{"Unknown", ""},
                    RecordFailureCase{"Known",
                                      "cannot write \"/full/x.wav\": No space left on device"}),
    [](const testing::TestParamInfo<RecordFailureCase>& info) { return info.param.name; });

struct InterruptionCase {
  std::string name;
  std::vector<std::string> env;
  std::string sendStopAfter;
};

class Interruption : public testing::TestWithParam<InterruptionCase> {};

// Capture that breaks off is reported once, before the stop, and the stop
// still decides the verdict; also when the report and the stop are both
// waiting for the main loop together.
TEST_P(Interruption, IsReportedOnceAndTheStopStillDecides) {
  Scripted run;
  std::vector<std::string> env = GetParam().env;
  env.push_back("TAVRIK_TEST_INTERRUPT=the microphone went away");
  ChildProcess child = run.start(env);
  ASSERT_TRUE(child.waitForOutput(GetParam().sendStopAfter));
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.stderrLines(), plus(startedLines(run.output),
                                      {"tavrik-mic: capture interrupted: the microphone went away",
                                       "tavrik-mic: stopping (reason=SIGTERM)",
                                       "tavrik-mic: post-stop file size=1044 bytes",
                                       "tavrik-mic: clean stop, 1044 bytes captured"}));
}

INSTANTIATE_TEST_SUITE_P(
    Timing, Interruption,
    testing::Values(InterruptionCase{"StopAfterTheReport",
                                     {},
                                     "capture interrupted: the microphone went away\n"},
                    InterruptionCase{"StopPendingWithTheReport",
                                     {"TAVRIK_TEST_BUSY_IN=record", "TAVRIK_TEST_BUSY_MS=400"},
                                     "calling record()…\n"}),
    [](const testing::TestParamInfo<InterruptionCase>& info) { return info.param.name; });

}  // namespace

namespace {

// --- Options: only the exact first operands --list-devices and --device ---

struct OptionsCase {
  std::string name;
  std::vector<std::string> operands;
  int status;
  std::vector<std::string> firstLines;  // stderr starts with these
  std::vector<std::string> calls;       // the platform calls made first
};

class Options : public testing::TestWithParam<OptionsCase> {};

const std::string kDeviceUsage =
    "tavrik-mic: usage: tavrik-mic [--device ID] <output-file.wav> | tavrik-mic --list-devices";

// Operands ending in ".wav" are placed in the test's folder; "DIR/" in an
// expected line stands for that folder.
TEST_P(Options, DecideWhatIsAPathAndWhatIsAChoice) {
  const OptionsCase& c = GetParam();
  Scripted run;
  const auto inFolder = [&](std::string text) {
    if (const size_t at = text.find("DIR/"); at != std::string::npos)
      text.replace(at, 4, run.dir / "");
    return text;
  };
  std::vector<std::string> argv = {TAVRIK_SCRIPTED_BIN};
  for (const std::string& operand : c.operands) {
    const bool isPath = operand.size() > 4 && operand.substr(operand.size() - 4) == ".wav";
    argv.push_back(isPath ? inFolder("DIR/" + operand) : operand);
  }
  ChildProcess child(argv, run.env);
  if (c.status == 0) {
    ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
    child.sendSignal(SIGTERM);
  }
  EXPECT_EQ(child.wait(), c.status) << child.stderrBytes();
  std::vector<std::string> lines = child.stderrLines();
  lines.resize(std::min(lines.size(), c.firstLines.size()));
  std::vector<std::string> expected;
  for (const std::string& line : c.firstLines) expected.push_back(inFolder(line));
  EXPECT_EQ(lines, expected);
  if (c.calls.empty()) {
    EXPECT_FALSE(test::fileExists(run.trace)) << "a usage error makes no platform call";
    return;
  }
  std::vector<std::string> calls = run.calls();
  calls.resize(std::min(calls.size(), c.calls.size()));
  EXPECT_EQ(calls, c.calls) << "no platform call before the operands are understood";
}

INSTANTIATE_TEST_SUITE_P(
    Operands, Options,
    testing::Values(OptionsCase{"DeviceThenPath",
                                {"--device", "mic two", "out.wav"},
                                0,
                                {"tavrik-mic: starting (output=DIR/out.wav)"},
                                {"choose mic two", "auth", "construct", "record"}},
                    OptionsCase{"DashedFileIsAPath",
                                {"-x.wav"},
                                0,
                                {"tavrik-mic: starting (output=DIR/-x.wav)"},
                                {"auth", "construct"}},
                    OptionsCase{"OptionLookalikeIsAPath",
                                {"--list-devices.wav"},
                                0,
                                {"tavrik-mic: starting (output=DIR/--list-devices.wav)"},
                                {"auth"}},
                    OptionsCase{"DeviceWithoutId", {"--device"}, 2, {kDeviceUsage}, {}},
                    OptionsCase{"DeviceWithoutPath", {"--device", "mic"}, 2, {kDeviceUsage}, {}},
                    OptionsCase{
                        "EmptyDeviceId", {"--device", "", "out.wav"}, 2, {kDeviceUsage}, {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace

namespace {

// --- The device listing: JSON lines on stdout, or the cause and status 3 ---

struct Listing {
  int status;
  std::string out;  // standard output
  std::string err;  // standard error
};

Listing listDevices(const std::vector<std::string>& env) {
  TempDir dir;
  const std::string out = dir / "stdout";
  ChildProcess child(
      {"/bin/sh", "-c", "exec \"$0\" --list-devices >\"$1\"", TAVRIK_SCRIPTED_BIN, out}, env);
  const int status = child.wait();
  return {status, test::readFile(out), child.stderrBytes()};
}

TEST(DeviceListing, PrintsEachDeviceAsOneLineOfJson) {
  const std::string devices =
      "alsa_input.usb-046d_0825-00.mono-fallback\tWebcam C270 Mono\t\t\n"
      "mic\\\"two\"\tDesk mic \xC3\xA9t\xC3\xA9 \"quoted\"\tdefault\t\n"
      "null.monitor\tMonitor of Null Output\t\tmonitor\n"
      "ctl\x01id\tbad \xFF byte\x7F\t\t";
  const Listing listing = listDevices({"TAVRIK_TEST_DEVICES=" + devices});
  EXPECT_EQ(listing.status, 0);
  EXPECT_EQ(listing.err, "") << "nothing but the tool's lines, and a listing has none";
  EXPECT_EQ(listing.out,
            "{\"id\":\"alsa_input.usb-046d_0825-00.mono-fallback\",\"name\":\"Webcam C270 "
            "Mono\",\"default\":false,\"monitor\":false}\n"
            "{\"id\":\"mic\\\\\\\"two\\\"\",\"name\":\"Desk mic \xC3\xA9t\xC3\xA9 "
            "\\\"quoted\\\"\",\"default\":true,\"monitor\":false}\n"
            "{\"id\":\"null.monitor\",\"name\":\"Monitor of Null "
            "Output\",\"default\":false,\"monitor\":true}\n"
            "{\"id\":\"ctl\\u0001id\",\"name\":\"bad \xEF\xBF\xBD "
            "byte\\u007f\",\"default\":false,\"monitor\":false}\n");
}

TEST(DeviceListing, AFailureSaysWhyOnStderrAndPrintsNothing) {
  const Listing listing =
      listDevices({"TAVRIK_TEST_DEVICES=mic\tMic\tdefault\t",
                   "TAVRIK_TEST_LIST_ERROR=sound server \"unix:/x\" did not answer within 5 s"});
  EXPECT_EQ(listing.status, 3);
  EXPECT_EQ(listing.out, "");
  EXPECT_EQ(listing.err, "tavrik-mic: sound server \"unix:/x\" did not answer within 5 s\n");
}

TEST(DeviceListing, NoDevicesIsAnEmptyList) {
  const Listing listing = listDevices({});
  EXPECT_EQ(listing.status, 0);
  EXPECT_EQ(listing.out, "");
}

// --- Silence: a file of nothing but exact zeros captured no audio ---

TEST(Silence, AllZerosEndWithTheCauseAndStatus5) {
  const std::string cause = "the microphone delivered only silence (muted?)";
  Scripted run;
  ChildProcess child = run.start({"TAVRIK_TEST_SILENCE=" + cause});
  ASSERT_TRUE(child.waitForOutput("recording started\n"));
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 5);
  EXPECT_EQ(child.stderrLines(),
            plus(startedLines(run.output),
                 {"tavrik-mic: stopping (reason=SIGTERM)",
                  "tavrik-mic: post-stop file size=1044 bytes", "tavrik-mic: " + cause, kNoAudio}));
}

TEST(Silence, AHeaderOnlyFileStaysHeaderOnly) {
  Scripted run;
  ChildProcess child = run.start({"TAVRIK_TEST_SILENCE=never asked", "TAVRIK_TEST_STOP_SIZE=44"});
  ASSERT_TRUE(child.waitForOutput("recording started\n"));
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 6);
  EXPECT_EQ(child.stderrLines().back(), headerOnly(44));
}

}  // namespace
