// The real tool on a PipeWire desktop's sound stack: a private PipeWire
// daemon with real-time threads, WirePlumber and pipewire-pulse, whose
// microphone is an ALSA source node that spa-alsa drives as a sound card
// (testmic.sh --server pipewire), playing a 440 Hz tone through a graph
// that runs one 21 ms quantum per cycle. Audio sits in the device, the
// graph and pipewire-pulse's buffers when the stop comes, so the wait for
// the tail is exercised here as it is on a user's desktop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/fault_env.h"
#include "tests/support/test_microphone.h"
#include "tests/support/tone_switch.h"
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
  return std::make_unique<TestMicrophone>("--server pipewire --tone 440 --cli");
}

ChildProcess record(const TestMicrophone& microphone, const std::string& output,
                    const std::vector<std::string>& env = {}) {
  std::vector<std::string> all = {microphone.server()};
  all.insert(all.end(), env.begin(), env.end());
  return ChildProcess({TAVRIK_BIN, output}, all);
}

class PipeWireRecording : public testing::Test {
 protected:
  static void SetUpTestSuite() { microphone = pipewireMicrophone().release(); }
  static void TearDownTestSuite() { delete microphone; }
  void SetUp() override { microphone->usable(); }  // else failed or skipped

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
  // Under the sanitizers on two busy cores the daemons that make this
  // microphone (a PulseAudio daemon read through ALSA's pulse plugin by
  // PipeWire's ALSA node) starve with the tool and deliver less than the
  // clock's hold (0.68 s for 1 s seen once): the plain build keeps the
  // tool's own bound.
  const double room = TAVRIK_SANITIZED ? 0.4 : 0.02;
  EXPECT_GT(wav->seconds(), std::chrono::duration<double>(c.hold).count() - room);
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
  // 1024 frames at 48 kHz last 21.3 ms by the device's clock, a few percent
  // less or more by the system's; 512 frames would be 10.7 ms.
  EXPECT_GE(*std::min_element(quanta.begin(), quanta.end()), 16000)
      << "the graph ran a quantum below 1024 frames at 48 kHz while recording";
}

// The stop must collect what the microphone captured before the signal and
// has not delivered yet: the quantum under way in the graph and what
// pipewire-pulse holds of a fragment it has not sent (it sends whole
// fragments, 40 ms for the tool). A stop that did not wait lost 31 and
// 33 ms (medians of 7 stops, two runs); with the wait the file holds 8 to
// 10 ms from after the signal (the rest of the fragment that brings the
// tail), and the stop takes 35 ms (median).
TEST_F(PipeWireRecording, KeepsTheAudioInFlightAtTheStop) {
  const std::vector<double> missing = test::missingAtTheStopMs(*microphone, TAVRIK_BIN, 7);
  if (HasFailure()) return;
  ASSERT_GE(missing.size(), 5u)
      << "too few runs with a clean marker: the daemon was slow to mute the tone, or the "
         "audio around it is lost";
  std::string all;
  for (const double ms : missing) all += std::to_string(ms).substr(0, 5) + " ";
  EXPECT_LE(missing[missing.size() / 2], 5.0) << "missing ms per stop: " << all;
  // One stop may be late to a starved daemon on a busy machine; not two.
  EXPECT_LE(missing[missing.size() - 2], 20.0) << "missing ms per stop: " << all;
}

// A microphone of its own, in the state testmic.sh leaves it: nothing an
// earlier test did to the shared one (a mute, another default) carries over.
class FreshPipeWireMicrophone : public testing::Test {
 protected:
  void SetUp() override { microphone->usable(); }  // else failed or skipped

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
    // Held from "recording started": a busy machine may take longer than
    // a short press to set the recording up, and a stop before that is a
    // stop during the start (status 8), not this test's subject.
    ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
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
// source nobody plays into) is recorded as it is, the whole hold, and the
// verdict says it captured no audio and why (status 5).
TEST_F(FreshPipeWireMicrophone, ASilentMicrophoneIsRecordedAsSilence) {
  ASSERT_TRUE(microphone->addSource("quiet", 0));
  ASSERT_EQ(microphone->client("pactl set-default-source quiet"), 0);
  const std::string output = dir / "quiet.wav";
  ChildProcess child = record(*microphone, output);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(1s);
  child.sendSignal(SIGTERM);
  ASSERT_EQ(child.wait(), 5) << child.stderrBytes();

  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_EQ(child.stderrLines(), test::silentStopLines(output, wav->fileBytes, test::kMutedCause));
  EXPECT_GT(wav->seconds(), 0.9) << "the held silence is kept";
  EXPECT_TRUE(std::all_of(wav->samples.begin(), wav->samples.end(),
                          [](std::int16_t sample) { return sample == 0; }));
}

// Each source event gets a microphone of its own with a second one beside
// it (880 Hz), so that a recording carried over to it would show.
class PipeWireSourceEvent : public testing::Test {
 protected:
  void SetUp() override {
    if (!microphone->usable()) return;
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
  // Half a second in the file before the microphone goes (on a busy machine
  // the audio may come later than the clock says).
  ASSERT_TRUE(test::waitForAudio(output, 0.5)) << child.stderrBytes();
  const double heldBefore = test::readWav(output)->seconds();
  const auto removing = std::chrono::steady_clock::now();
  ASSERT_TRUE(microphone->removeSource("mic"));
  // testmic.sh looks the node up and destroys it with pw-cli: that takes a
  // while on a busy machine, and the microphone is gone by its end.
  const double removedAfter =
      heldBefore +
      std::chrono::duration<double>(std::chrono::steady_clock::now() - removing).count();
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

// A microphone whose first audio comes late (the fault shim holds it back
// for a while): "recording started" waits for it on PipeWire as well.
TEST_F(PipeWireRecording, ALateMicrophoneStartsTheRecordingWithItsFirstAudio) {
  const std::string output = dir / "out.wav";
  ChildProcess child =
      record(*microphone, output, test::withFaults({"TAVRIK_FAULT_FIRST_PEEK_MS=1000"}));
  test::expectTheToneFromRecordingStartedOn(child, output, kToneHz, 1000ms);
}

TEST_F(PipeWireRecording, AStopWhileTheFirstAudioIsAwaitedIsAnsweredAtOnce) {
  const std::string output = dir / "out.wav";
  ChildProcess child =
      record(*microphone, output, test::withFaults({"TAVRIK_FAULT_FIRST_PEEK_MS=3000"}));
  test::expectAStopDuringTheWaitToBeAnsweredAtOnce(child, output);
}

// Choosing the microphone: `mic` (440 Hz, the default) and `other`
// (880 Hz) are the graph's two source nodes.
ChildProcess recordDevice(const TestMicrophone& microphone, const std::string& device,
                          const std::string& output) {
  return ChildProcess({TAVRIK_BIN, "--device", device, output}, {microphone.server()});
}

TEST_F(PipeWireSourceEvent, BothMicrophonesAreListedWithTheDefault) {
  const test::DeviceListing listing =
      test::listDevices(TAVRIK_BIN, {microphone->server()}, dir.path());
  EXPECT_EQ(listing.status, 0) << testing::PrintToString(listing.lines);
  EXPECT_TRUE(listing.lines.empty()) << testing::PrintToString(listing.lines);
  std::vector<std::string> devices = listing.devices;
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(devices, (std::vector<std::string>{test::deviceLine("mic", "mic", true, false),
                                               test::deviceLine("other", "other", false, false)}));
}

TEST_F(PipeWireSourceEvent, TheChosenMicrophoneIsRecordedNotTheDefault) {
  const std::string output = dir / "out.wav";
  ChildProcess child = recordDevice(*microphone, "other", output);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(800ms);
  child.sendSignal(SIGTERM);
  ASSERT_EQ(child.wait(), 0) << child.stderrBytes();
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  EXPECT_EQ(child.stderrLines(), test::cleanStopLines(output, "SIGTERM", wav->fileBytes));
  EXPECT_GT(test::toneShare(wav->samples, kRate, kOtherToneHz), 0.9);
  EXPECT_LT(test::toneShare(wav->samples, kRate, kToneHz), 0.01) << "never the default";
}

// The chosen node goes away: pipewire-pulse must not re-link the stream to
// the default node, which is there all along.
TEST_F(PipeWireSourceEvent, AChosenMicrophoneThatGoesAwayIsNotReplacedByTheDefault) {
  const std::string output = dir / "out.wav";
  ChildProcess child = recordDevice(*microphone, "other", output);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  ASSERT_TRUE(test::waitForAudio(output, 0.5)) << child.stderrBytes();
  ASSERT_TRUE(microphone->removeSource("other"));
  ASSERT_TRUE(child.waitForOutput("capture interrupted: ")) << child.stderrBytes();
  std::this_thread::sleep_for(500ms);  // long enough for a re-link to show in the file
  child.sendSignal(SIGTERM);
  ASSERT_EQ(child.wait(), 0) << child.stderrBytes();
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  std::vector<std::string> expected = test::cleanStopLines(output, "SIGTERM", wav->fileBytes);
  expected.insert(expected.begin() + 5,
                  "tavrik-mic: capture interrupted: the microphone went away (Entity killed)");
  EXPECT_EQ(child.stderrLines(), expected);
  EXPECT_GT(test::toneShare(wav->samples, kRate, kOtherToneHz), 0.5)
      << "the audio until it went away is kept";
  EXPECT_LT(test::toneShare(wav->samples, kRate, kToneHz), 0.01) << "never the default";
}

TEST_F(PipeWireRecording, AMissingMicrophoneFailsTheStartNamingIt) {
  const std::string output = dir / "out.wav";
  ChildProcess child = recordDevice(*microphone, "nosuch", output);
  EXPECT_EQ(child.wait(), 3) << child.stderrBytes();
  std::vector<std::string> expected = test::startLines(output);
  expected.back() = "tavrik-mic: the microphone \"nosuch\" does not exist (No such entity)";
  expected.push_back(
      "tavrik-mic: AVAudioRecorder.record() returned false — usually means TCC denied between "
      "probe and record(), or the audio session couldn't be acquired.");
  EXPECT_EQ(child.stderrLines(), expected);
  EXPECT_FALSE(test::fileExists(output));
}

// pipewire-pulse hung (it accepts the connection and never answers), or
// the PipeWire daemon behind it: the list is given up within the start-up
// bound, naming the server, and standard output stays empty.
class HungPipeWire : public FreshPipeWireMicrophone, public testing::WithParamInterface<bool> {};

TEST_P(HungPipeWire, TheListIsGivenUpAfter5s) {
  const bool daemonBehind = GetParam();
  const std::string pidFile = microphone->dir() + (daemonBehind ? "/daemon.pid" : "/pulse.pid");
  const pid_t hung = std::stoi(test::readFile(pidFile));
  ASSERT_EQ(kill(hung, SIGSTOP), 0);
  const auto started = std::chrono::steady_clock::now();
  const test::DeviceListing listing =
      test::listDevices(TAVRIK_BIN, {microphone->server()}, dir.path());
  const auto took = std::chrono::steady_clock::now() - started;
  kill(hung, SIGCONT);
  EXPECT_EQ(listing.status, 3);
  EXPECT_TRUE(listing.devices.empty()) << "nothing on standard output";
  ASSERT_EQ(listing.lines.size(), 1u) << testing::PrintToString(listing.lines);
  EXPECT_EQ(listing.lines[0].rfind(
                "tavrik-mic: sound server \"unix:" + microphone->dir() + "/native\" did not ", 0),
            0u)
      << listing.lines[0];
  EXPECT_NE(listing.lines[0].find(" within 5 s"), std::string::npos) << listing.lines[0];
  EXPECT_LT(took, 8s) << "given up later than the tool's 5 s";
}

INSTANTIATE_TEST_SUITE_P(Servers, HungPipeWire, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "PipeWireDaemon" : "PipeWirePulse";
                         });

// pipewire-pulse lets the tool in, then hangs before it lists the nodes.
TEST_F(FreshPipeWireMicrophone, AServerThatHangsWhileListingIsGivenUpAfter5s) {
  const pid_t pulse = std::stoi(test::readFile(microphone->dir() + "/pulse.pid"));
  std::vector<std::string> env =
      test::withFaults({"TAVRIK_FAULT_FREEZE_AT_SOURCE_LIST=" + std::to_string(pulse)});
  env.push_back(microphone->server());
  const test::DeviceListing listing = test::listDevices(TAVRIK_BIN, env, dir.path());
  microphone->thawDaemon();
  EXPECT_EQ(listing.status, 3);
  EXPECT_TRUE(listing.devices.empty()) << "nothing on standard output";
  EXPECT_EQ(listing.lines,
            std::vector<std::string>{"tavrik-mic: sound server \"unix:" + microphone->dir() +
                                     "/native\" did not list its microphones "
                                     "within 5 s"});
}

}  // namespace
