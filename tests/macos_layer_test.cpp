// The macOS layer, built for Linux, against stand-ins of the frameworks it
// opens (tests/support/macos/): an Objective-C runtime and AVFoundation
// answering the consent messages, calling the completion block through its
// invoke pointer on a thread of their own, and an AudioToolbox whose input
// queue delivers a 440 Hz tone paced by the clock. The same sources as the
// macOS tool; only the paths the frameworks are opened from differ. What a
// real Mac does beyond the stand-ins' documented behaviour is not tested
// here (doc/macos.md).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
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

// The tone checks accept a measured pitch within 1 Hz of this, so 439 to 441 Hz.
constexpr double kToneHz = 440;

const std::string kNoStart =
    "tavrik-mic: AVAudioRecorder.record() returned false — usually means TCC denied between probe "
    "and record(), or the audio session couldn't be acquired.";
const std::string kDenied =
    "tavrik-mic: microphone access denied for the parent process. Grant your editor access in "
    "System Settings → Privacy & Security → Microphone, then fully quit and reopen the editor "
    "(Cmd+Q, not just window close).";
const std::string kHeaderOnly =
    "tavrik-mic: empty WAV (44 bytes — header only). Microphone produced no audio samples during "
    "recording. Check that an input device is selected (System Settings → Sound → Input) and that "
    "the input level meter moves when you speak.";
const std::string kTooEarly =
    "tavrik-mic: received SIGTERM during initialization — recorder was still setting up the audio "
    "session and never started capturing. The parent likely sent stop too quickly after start "
    "(audio session warmup is 50-300ms on cold start); consider holding the mic button longer or "
    "check that the extension isn't auto-stopping immediately.";
const std::string kConstructing = "tavrik-mic: constructing AVAudioRecorder…";
const std::string kConstructed = "tavrik-mic: AVAudioRecorder constructed; calling record()…";
const std::string kStarted = "tavrik-mic: recording started";
const std::string kAuthorized = "tavrik-mic: TCC mic auth=3 (authorized)";
const std::string kNotDetermined = "tavrik-mic: TCC mic auth=0 (notDetermined)";
const std::string kRequesting =
    "tavrik-mic: requesting microphone access (first run; macOS dialog will appear attributed to "
    "the parent editor)";

// Placeholders in expected lines: the file's size, and a line matched as a
// regular expression (after the prefix "~").
constexpr const char* kSize = "%size%";

enum class Stop {
  None,          // the tool ends by itself
  AtFirstLine,   // SIGTERM as soon as the first line is read
  AtLine,        // SIGTERM as soon as the line `stopAt` is read
  AfterHold,     // SIGTERM (or SIGINT) half a second after "recording started"
  AfterProblem,  // the same, once the interruption line has come
};

enum class File { None, HeaderOnly, Tone, Zeros };  // Zeros: all but at most one sample

struct ContractCase {
  std::string name;
  std::vector<std::string> env = {};
  std::vector<std::string> lines;  // after the start line
  int status;
  Stop stop = Stop::AfterHold;
  File file = File::Tone;
  std::string tool = TAVRIK_MACOS_BIN;
  std::string fileName = "out.wav";
  int signo = SIGTERM;
  double mostSeconds = 0;                 // where the microphone broke off: the file ends there
  std::string stopAt = "";                // with Stop::AtLine
  std::vector<std::string> options = {};  // before the output path
  double toneHz = kToneHz;                // what the microphone recorded hears
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ContractCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ContractCase& c, std::ostream* out) { *out << c.name; }

// Builds the lines of a run that did capture: gate, three start lines, any problem, three stop
// lines. One gate line and no problem give 7 lines, 8 with the start line. An interrupted
// recording still ends in a clean stop, so a problem adds a line and replaces none.
std::vector<std::string> recorded(const std::vector<std::string>& gate,
                                  const std::vector<std::string>& problem = {},
                                  const std::string& reason = "SIGTERM") {
  std::vector<std::string> lines = gate;
  lines.insert(lines.end(), {kConstructing, kConstructed, kStarted});
  lines.insert(lines.end(), problem.begin(), problem.end());
  // Both size lines get the same number from the finished file, so a size reported before the last
  // bytes were written would not match.
  lines.insert(lines.end(), {"tavrik-mic: stopping (reason=" + reason + ")",
                             std::string("tavrik-mic: post-stop file size=") + kSize + " bytes",
                             std::string("tavrik-mic: clean stop, ") + kSize + " bytes captured"});
  return lines;
}

// The recorder is constructed and record() then fails, so the reason comes after kConstructed and
// kStarted must not appear.
std::vector<std::string> notStarted(const std::vector<std::string>& gate,
                                    const std::string& reason) {
  std::vector<std::string> lines = gate;
  lines.insert(lines.end(), {kConstructing, kConstructed, reason, kNoStart});
  return lines;
}

const std::vector<std::string> kSilenceFromTheSystem = {
    kAuthorized,
    kConstructing,
    kConstructed,
    kStarted,
    "tavrik-mic: stopping (reason=SIGTERM)",
    std::string("tavrik-mic: post-stop file size=") + kSize + " bytes",
    "tavrik-mic: every sample is exactly zero: macOS delivered silence, as it does when the "
    "editor that started the tool has not been granted microphone access, or when the input is "
    "muted",
    "tavrik-mic: no audio captured — file is missing or empty. AVAudioRecorder.record() returned "
    "true but the OS delivered zero samples. This is the macOS \"silent TCC denial\" mode: TCC "
    "says authorized but the audio subsystem is suppressing capture. Try: tccutil reset "
    "Microphone, then re-grant in System Settings → Privacy & Security → Microphone, then Cmd+Q "
    "the editor and reopen."};

// The stand-in Mac's second microphone (tests/support/macos/standin_devices.h).
const std::string kPodcastUid =
    "AppleUSBAudioEngine:R\xC3\xB8"
    "de:Podcast \"Q\" 2:1";

std::string notThere(const std::string& uid) {
  return "tavrik-mic: the microphone \"" + uid + "\" does not exist (no input device has that UID)";
}

// A stop before the first audio arrived: the file holds its header alone.
const std::vector<std::string> kStoppedBeforeAudio = {kAuthorized,
                                                      kConstructing,
                                                      kConstructed,
                                                      "tavrik-mic: stopping (reason=SIGTERM)",
                                                      "tavrik-mic: post-stop file size=44 bytes",
                                                      kHeaderOnly};

const std::string kInterrupted = "tavrik-mic: capture interrupted: ";
const std::string kUnplugged =
    kInterrupted + "the microphone went away (Core Audio says its device is no longer alive)";
const std::string kDefaultChanged =
    kInterrupted +
    "the microphone went away (the system's default input changed to another device)";

// For the case whose Objective-C runtime lacks functions: the status reads as -1, which does not
// stop the tool at the gate. It fails later, at the start of the recording.
const std::vector<std::string> kUnknownStatus = {
    "tavrik-mic: TCC mic auth=-1 (unknown)",
    "tavrik-mic: unknown TCC auth status (-1); proceeding anyway."};

// Each case gets a new folder, so the check that no file exists cannot trip over one left by an
// earlier case.
class Contract : public testing::TestWithParam<ContractCase> {
 protected:
  TempDir dir;
};

TEST_P(Contract, LinesStatusAndFile) {
  const ContractCase& c = GetParam();
  const std::string output = dir / c.fileName;
  std::vector<std::string> argv = {c.tool};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.push_back(output);
  ChildProcess child(argv, c.env);
  if (c.stop == Stop::AtFirstLine || c.stop == Stop::AtLine) {
    ASSERT_TRUE(child.waitForOutput(c.stop == Stop::AtLine ? c.stopAt + "\n" : "\n"))
        << child.stderrBytes();
    child.sendSignal(SIGTERM);
  } else if (c.stop != Stop::None) {
    ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
    if (c.stop == Stop::AfterProblem) {
      ASSERT_TRUE(child.waitForOutput("capture interrupted: ")) << child.stderrBytes();
    }
    std::this_thread::sleep_for(500ms);
    child.sendSignal(c.signo);
  }
  EXPECT_EQ(child.wait(), c.status) << child.stderrBytes();

  const auto wav = test::readWav(output);
  const std::string size = wav ? std::to_string(wav->fileBytes) : "?";
  const std::vector<std::string> lines = child.stderrLines();
  ASSERT_EQ(lines.size(), c.lines.size() + 1) << child.stderrBytes();
  EXPECT_EQ(lines[0], "tavrik-mic: starting (output=" + output + ")");
  for (size_t i = 0; i < c.lines.size(); ++i) {
    std::string expected = c.lines[i];
    if (expected.rfind('~', 0) == 0) {
      EXPECT_TRUE(std::regex_match(lines[i + 1], std::regex(expected.substr(1)))) << lines[i + 1];
      continue;
    }
    for (size_t at; (at = expected.find(kSize)) != std::string::npos;) {
      expected.replace(at, std::string(kSize).size(), size);
    }
    EXPECT_EQ(lines[i + 1], expected);
  }

  if (c.file == File::None) {
    EXPECT_FALSE(test::fileExists(output));
    return;
  }
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  EXPECT_EQ(wav->formatTag, 1);
  EXPECT_EQ(wav->channels, 1);
  EXPECT_EQ(wav->sampleRate, 16000u);
  EXPECT_EQ(wav->bitsPerSample, 16);
  if (c.file == File::HeaderOnly) {
    EXPECT_EQ(wav->fileBytes, 44u);
    return;
  }
  if (c.file == File::Zeros) {
    EXPECT_GT(wav->seconds(), 0.45) << "the hold is in the file";
    // The stand-in's zeros, with the one sample it may be told to add.
    EXPECT_LE(std::count_if(wav->samples.begin(), wav->samples.end(),
                            [](std::int16_t sample) { return sample != 0; }),
              1);
    return;
  }
  if (c.stop == Stop::AfterProblem) {
    EXPECT_GT(wav->seconds(), 0.2) << "the audio from before the problem is kept";
    if (c.mostSeconds > 0) {
      EXPECT_LE(wav->seconds(), c.mostSeconds) << "nothing after the queue stopped";
    }
  } else {
    EXPECT_GT(wav->seconds(), 0.45) << "the hold is in the file";
  }
  EXPECT_NEAR(test::toneOf(*wav), c.toneHz, 1);
}

INSTANTIATE_TEST_SUITE_P(
    MacosLayer, Contract,
    testing::Values(
        ContractCase{"Authorized", {}, recorded({kAuthorized}), 0},
        ContractCase{"AuthorizedStoppedBySigint",
                     {},
                     recorded({kAuthorized}, {}, "SIGINT"),
                     0,
                     Stop::AfterHold,
                     File::Tone,
                     TAVRIK_MACOS_BIN,
                     "OUT.WAV",
                     SIGINT},
        ContractCase{"NotDeterminedThenGranted",
                     {"TAVRIK_STANDIN_AUTH=0", "TAVRIK_STANDIN_ANSWER=grant"},
                     recorded({"tavrik-mic: TCC mic auth=0 (notDetermined)",
                               "tavrik-mic: requesting microphone access (first run; macOS dialog "
                               "will appear attributed to the parent editor)",
                               "tavrik-mic: user granted microphone access."}),
                     0},
        ContractCase{"NotDeterminedThenDenied",
                     {"TAVRIK_STANDIN_AUTH=0", "TAVRIK_STANDIN_ANSWER=deny"},
                     {"tavrik-mic: TCC mic auth=0 (notDetermined)",
                      "tavrik-mic: requesting microphone access (first run; macOS dialog will "
                      "appear attributed to the parent editor)",
                      "tavrik-mic: user denied microphone access in the system dialog."},
                     7,
                     Stop::None,
                     File::None},
        ContractCase{"Restricted",
                     {"TAVRIK_STANDIN_AUTH=1"},
                     {"tavrik-mic: TCC mic auth=1 (restricted)", kDenied},
                     7,
                     Stop::None,
                     File::None},
        ContractCase{"Denied",
                     {"TAVRIK_STANDIN_AUTH=2"},
                     {"tavrik-mic: TCC mic auth=2 (denied)", kDenied},
                     7,
                     Stop::None,
                     File::None},
        ContractCase{"StatusWithoutAName",
                     {"TAVRIK_STANDIN_AUTH=5"},
                     recorded({"tavrik-mic: TCC mic auth=5 (unknown)",
                               "tavrik-mic: unknown TCC auth status (5); proceeding anyway."}),
                     0},
        ContractCase{
            "NoAudioToolbox",
            {},
            notStarted({kAuthorized},
                       "~tavrik-mic: cannot use /[^ ]*/mac-without-audiotoolbox/System/Library/"
                       "Frameworks/AudioToolbox\\.framework/AudioToolbox \\(.*No such "
                       "file or directory\\)"),
            3,
            Stop::None,
            File::None,
            TAVRIK_MACOS_NO_AUDIOTOOLBOX_BIN},
        ContractCase{"AnObjcRuntimeLackingFunctions",
                     {},
                     notStarted(kUnknownStatus,
                                "~tavrik-mic: cannot use /[^ ]*/mac-with-incomplete-objc/usr/lib/"
                                "libobjc\\.A\\.dylib \\(.*undefined symbol: objc_getClass\\)"),
                     3,
                     Stop::None,
                     File::None,
                     TAVRIK_MACOS_INCOMPLETE_OBJC_BIN},
        ContractCase{"NoInputDevice",
                     {"TAVRIK_STANDIN_NEWINPUT_STATUS=-66680"},
                     notStarted({kAuthorized},
                                "tavrik-mic: cannot record from the default microphone: "
                                "AudioQueueNewInput failed with OSStatus -66680 (no audio input "
                                "device was found)"),
                     3,
                     Stop::None,
                     File::None},
        ContractCase{"QueueCannotStart",
                     {"TAVRIK_STANDIN_START_STATUS=-66681"},
                     notStarted({kAuthorized},
                                "tavrik-mic: cannot record from the default microphone: "
                                "AudioQueueStart failed with OSStatus -66681 (the audio queue "
                                "cannot start)"),
                     3,
                     Stop::None,
                     File::None},
        ContractCase{"NotAWavPath",
                     {},
                     {kAuthorized, kConstructing,
                      "~tavrik-mic: recorder init failed: unsupported "
                      "file type for \"/.*/out\\.mp3\": only \\.wav "
                      "\\(or \\.wave\\) files can be recorded"},
                     4,
                     Stop::None,
                     File::None,
                     TAVRIK_MACOS_BIN,
                     "out.mp3"},
        // The file exists from before the queue; a start that fails removes
        // it, as nothing was recorded.
        ContractCase{
            "SilentMicrophone",
            {"TAVRIK_STANDIN_SILENT=1"},
            notStarted({kAuthorized}, "tavrik-mic: the microphone delivered no audio within 5 s"),
            3,
            Stop::None,
            File::None},
        // A stop while the queue is still being made, started, or waiting
        // for its device to wake: the queue never runs (or is stopped as it
        // starts), and the verdict is the header-only file's.
        ContractCase{.name = "StopWhileTheQueueIsMade",
                     .env = {"TAVRIK_STANDIN_NEWINPUT_DELAY_MS=3000"},
                     .lines = kStoppedBeforeAudio,
                     .status = 6,
                     .stop = Stop::AtLine,
                     .file = File::HeaderOnly,
                     .stopAt = kConstructed},
        ContractCase{.name = "StopWhileTheQueueStarts",
                     .env = {"TAVRIK_STANDIN_START_DELAY_MS=3000"},
                     .lines = kStoppedBeforeAudio,
                     .status = 6,
                     .stop = Stop::AtLine,
                     .file = File::HeaderOnly,
                     .stopAt = kConstructed},
        ContractCase{.name = "StopWhileTheDeviceWakes",
                     .env = {"TAVRIK_STANDIN_FIRST_AUDIO_MS=3000"},
                     .lines = kStoppedBeforeAudio,
                     .status = 6,
                     .stop = Stop::AtLine,
                     .file = File::HeaderOnly,
                     .stopAt = kConstructed},
        // A stop while the consent dialog is open is answered at once, and
        // the user's answer, when it comes, changes nothing.
        ContractCase{.name = "StopWhileNoOneAnswersTheConsentRequest",
                     .env = {"TAVRIK_STANDIN_AUTH=0", "TAVRIK_STANDIN_ANSWER=never"},
                     .lines = {kNotDetermined, kRequesting, kTooEarly},
                     .status = 8,
                     .stop = Stop::AtLine,
                     .file = File::None,
                     .stopAt = kRequesting},
        ContractCase{.name = "StopBeforeTheUserGrantsAccess",
                     .env = {"TAVRIK_STANDIN_AUTH=0", "TAVRIK_STANDIN_ANSWER=grant",
                             "TAVRIK_STANDIN_ANSWER_DELAY_MS=1500"},
                     .lines = {kNotDetermined, kRequesting, kTooEarly},
                     .status = 8,
                     .stop = Stop::AtLine,
                     .file = File::None,
                     .stopAt = kRequesting},
        // The construction judges the path before anything is opened.
        ContractCase{.name = "AFolderThatDoesNotExist",
                     .lines = {kAuthorized, kConstructing,
                               "~tavrik-mic: recorder init failed: cannot write \"/.*/missing/"
                               "out\\.wav\": .*"},
                     .status = 4,
                     .stop = Stop::None,
                     .file = File::None,
                     .fileName = "missing/out.wav"},
        // Exact zeros are what macOS hands a process it does not let hear
        // the microphone: no audio, whatever the size; one sample that is
        // not zero is a recording.
        ContractCase{.name = "NothingButZeros",
                     .env = {"TAVRIK_STANDIN_ZEROS=1"},
                     .lines = kSilenceFromTheSystem,
                     .status = 5,
                     .file = File::Zeros},
        ContractCase{.name = "ZerosButOneSample",
                     .env = {"TAVRIK_STANDIN_ZEROS=1", "TAVRIK_STANDIN_ONE_AT_FRAME=4000"},
                     .lines = recorded({kAuthorized}),
                     .status = 0,
                     .file = File::Zeros},
        // A microphone chosen by its UID is the one recorded (its own tone),
        // and one that is not there, or not a microphone, or unplugged as
        // the queue is pointed at it, is said by name.
        ContractCase{.name = "TheChosenMicrophone",
                     .lines = recorded({kAuthorized}),
                     .status = 0,
                     .options = {"--device", kPodcastUid},
                     .toneHz = 660},
        ContractCase{.name = "TheDefaultMicrophoneChosenByItsUid",
                     .lines = recorded({kAuthorized}),
                     .status = 0,
                     .options = {"--device", "BuiltInMicrophoneDevice"}},
        ContractCase{.name = "AMicrophoneThatDoesNotExist",
                     .lines = notStarted({kAuthorized}, notThere("nope")),
                     .status = 3,
                     .stop = Stop::None,
                     .file = File::None,
                     .options = {"--device", "nope"}},
        ContractCase{.name = "SpeakersAreNoMicrophone",
                     .lines = notStarted({kAuthorized}, notThere("BuiltInSpeakerDevice")),
                     .status = 3,
                     .stop = Stop::None,
                     .file = File::None,
                     .options = {"--device", "BuiltInSpeakerDevice"}},
        ContractCase{.name = "AMicrophoneUnpluggedAsTheQueueIsMade",
                     .env = {"TAVRIK_STANDIN_VANISHING_UID=" + kPodcastUid},
                     .lines = notStarted({kAuthorized},
                                         "tavrik-mic: the microphone \"" + kPodcastUid +
                                             "\" does not exist (AudioQueueSetProperty failed "
                                             "with OSStatus -66680)"),
                     .status = 3,
                     .stop = Stop::None,
                     .file = File::None,
                     .options = {"--device", kPodcastUid}},
        ContractCase{"StopWhileTheConsentServiceIsSlow",
                     {"TAVRIK_STANDIN_AUTH_DELAY_MS=3000"},
                     {kTooEarly},
                     8,
                     Stop::AtFirstLine,
                     File::None},
        ContractCase{"QueueStopsRunning",
                     {"TAVRIK_STANDIN_STOPS_AFTER_MS=300"},
                     recorded({kAuthorized}, {"tavrik-mic: capture interrupted: the microphone "
                                              "stopped delivering audio (the audio queue stopped "
                                              "running)"}),
                     0,
                     Stop::AfterProblem,
                     File::Tone,
                     TAVRIK_MACOS_BIN,
                     "out.wav",
                     SIGTERM,
                     0.3},
        // The buffers the queue still holds are filled after the line:
        // not written.
        ContractCase{.name = "QueueTakesNoMoreBuffers",
                     .env = {"TAVRIK_STANDIN_ENQUEUE_FAILS_AFTER_MS=300"},
                     .lines = recorded({kAuthorized},
                                       {"tavrik-mic: capture interrupted: the audio queue takes "
                                        "no more buffers (AudioQueueEnqueueBuffer failed with "
                                        "OSStatus -66680)"}),
                     .status = 0,
                     .stop = Stop::AfterProblem,
                     .mostSeconds = 0.33},
        // A device unplugged leaves its queue running and quiet: Core Audio
        // says it is no longer alive, to the listener, or to the watchdog
        // once the queue has gone quiet when no listener was told.
        ContractCase{.name = "AMicrophoneUnplugged",
                     .env = {"TAVRIK_STANDIN_UNPLUGGED_AFTER_MS=300"},
                     .lines = recorded({kAuthorized}, {kUnplugged}),
                     .status = 0,
                     .stop = Stop::AfterProblem,
                     .mostSeconds = 0.3},
        ContractCase{
            .name = "AMicrophoneUnpluggedWithoutANotification",
            .env = {"TAVRIK_STANDIN_UNPLUGGED_AFTER_MS=300", "TAVRIK_STANDIN_UNANNOUNCED=1"},
            .lines = recorded({kAuthorized}, {kUnplugged}),
            .status = 0,
            .stop = Stop::AfterProblem,
            .mostSeconds = 0.3},
        // A chosen microphone unplugged: the line, and no switch to another
        // (the file holds its own tone alone).
        ContractCase{.name = "AChosenMicrophoneUnplugged",
                     .env = {"TAVRIK_STANDIN_UNPLUGGED_AFTER_MS=300"},
                     .lines = recorded({kAuthorized}, {kUnplugged}),
                     .status = 0,
                     .stop = Stop::AfterProblem,
                     .mostSeconds = 0.3,
                     .options = {"--device", kPodcastUid},
                     .toneHz = 660},
        ContractCase{.name = "AMicrophoneUnpluggedBeforeItsFirstAudio",
                     .env = {"TAVRIK_STANDIN_UNPLUGGED_AFTER_MS=0"},
                     .lines = notStarted({kAuthorized},
                                         "tavrik-mic: " + kUnplugged.substr(kInterrupted.size())),
                     .status = 3,
                     .stop = Stop::None,
                     .file = File::None},
        // A queue on the default input follows a new default to another
        // microphone: the line, and none of the other microphone's audio
        // (its tone starts at the change). One pinned to its device by
        // UID does not follow, and nothing is said.
        ContractCase{.name = "TheDefaultInputChanges",
                     .env = {"TAVRIK_STANDIN_DEFAULT_CHANGES_AFTER_MS=300"},
                     .lines = recorded({kAuthorized}, {kDefaultChanged}),
                     .status = 0,
                     .stop = Stop::AfterProblem,
                     .mostSeconds = 0.3},
        ContractCase{.name = "TheDefaultInputChangesUnderAChosenMicrophone",
                     .env = {"TAVRIK_STANDIN_DEFAULT_CHANGES_AFTER_MS=200"},
                     .lines = recorded({kAuthorized}),
                     .status = 0,
                     .options = {"--device", "BuiltInMicrophoneDevice"}},
        // A queue that pauses (its device alive) and resumes loses nothing
        // and is no interruption.
        ContractCase{.name = "AQueueThatPausesAndResumes",
                     .env = {"TAVRIK_STANDIN_QUIET_AT_MS=100", "TAVRIK_STANDIN_QUIET_MS=350"},
                     .lines = recorded({kAuthorized}),
                     .status = 0}),
    [](const testing::TestParamInfo<ContractCase>& info) { return info.param.name; });

// Audio up to the signal reaches the file: the stop hands over the buffer
// the queue was filling. The tone falls silent for 100 ms at a moment the
// stand-in names (its end, U); the signal goes 150 ms or more after it (S);
// the file must hold S - U of tone after the silence. Each stop lands at
// its own point in the 20 ms buffer, so one that dropped the buffer being
// filled would miss up to 20 ms.
TEST(MacosLayerStop, KeepsTheAudioUpToTheSignal) {
  for (int run = 0; run < 3; ++run) {
    TempDir dir;
    const std::string output = dir / "out.wav";
    const std::string marker = dir / "marker";
    ChildProcess child({TAVRIK_MACOS_BIN, output},
                       {"TAVRIK_STANDIN_MARKER_AT_MS=200", "TAVRIK_STANDIN_MARKER_FILE=" + marker});
    ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
    // The marker holds a steady_clock time in nanoseconds as text. On Linux that clock is shared
    // by all processes, so the child's moment can be compared with times taken here. It must be
    // written by the time "recording started" is read.
    const std::string written = test::readFile(marker);
    ASSERT_FALSE(written.empty());
    const std::chrono::steady_clock::time_point toneBack{
        std::chrono::nanoseconds(std::stoll(written))};
    // The waits of 150, 157 and 164 ms fall 10, 17 and 4 ms into a 20 ms period. Sleeping until a
    // point in time, not for a duration, keeps the delay in reading the marker out of the sum.
    std::this_thread::sleep_until(toneBack + 150ms + std::chrono::milliseconds(7 * run));
    // Taken before the signal is sent, so the time held is never overstated and the lower limit
    // below stays fair.
    const auto signalled = std::chrono::steady_clock::now();
    child.sendSignal(SIGTERM);
    ASSERT_EQ(child.wait(), 0) << child.stderrBytes();

    const auto wav = test::readWav(output);
    ASSERT_TRUE(wav);
    EXPECT_TRUE(wav->consistent());
    // 100 ms at 16 samples per millisecond is 1600 samples; the search allows 10 either way.
    const auto gap = test::quietRun(wav->samples, 1590, 1610);
    ASSERT_TRUE(gap) << "the marker, 100 ms of silence, is not in the file";
    // The silence begins 200 ms in, at sample 200 * 16 = 3200. A smaller index would mean that
    // samples before it are missing.
    EXPECT_NEAR(static_cast<double>(gap->first), 3200, 2) << "audio before the marker was lost";
    // If the silence ends at sample 4800 and the file has 7200, the 2400 samples after it are 150
    // ms.
    const double afterMs = static_cast<double>(wav->samples.size() - gap->second) / 16.0;
    const double heldMs = std::chrono::duration<double, std::milli>(signalled - toneBack).count();
    // Half a millisecond is 8 samples. There is no upper limit, since audio from just after the
    // signal may be in the file too.
    EXPECT_GE(afterMs, heldMs - 0.5) << "audio before the signal was lost at the stop";
  }
}

// Every microphone, by its UID and name as Core Audio gives them (UTF-8),
// the default input marked; the speakers, which have no input, left out.
TEST(MacosLayerDevices, ListsEveryMicrophone) {
  TempDir dir;
  const std::string out = dir / "stdout";
  ChildProcess child(
      {"/bin/sh", "-c", "exec \"$0\" --list-devices >\"$1\"", TAVRIK_MACOS_BIN, out});
  EXPECT_EQ(child.wait(), 0) << child.stderrBytes();
  EXPECT_EQ(child.stderrBytes(), "");
  EXPECT_EQ(test::readFile(out),
            "{\"id\":\"BuiltInMicrophoneDevice\",\"name\":\"MacBook Pro "
            "Microphone\",\"default\":true,\"monitor\":false}\n"
            "{\"id\":\"AppleUSBAudioEngine:R\xC3\xB8"
            "de:Podcast \\\"Q\\\" 2:1\",\"name\":\"Podcast Mic "
            "\xE2\x80\x9EStudio\xE2\x80\x9C \xE2\x80\x93 Gr\xC3\xB6\xC3\x9F"
            "e\",\"default\":false,"
            "\"monitor\":false}\n");
}

// The stand-in's tone: sample `frame` of the device's audio.
std::int16_t toneSample(std::size_t frame) {
  return static_cast<std::int16_t>(
      std::lround(10000 * std::sin(2 * M_PI * kToneHz * static_cast<double>(frame) / 16000)));
}

// "recording started" comes once the device's first audio is in the file,
// and the file begins with the device's first sample, however soon the
// first buffer comes (full buffers waiting at the start: -60 ms) or late (a
// device that takes its time to wake: 800 ms). A stop right at the line
// finds that audio there.
class FirstAudio : public testing::TestWithParam<int> {};

TEST_P(FirstAudio, BeginsTheFileAndTheRecording) {
  TempDir dir;
  const std::string output = dir / "out.wav";
  const std::string firstBuffer = dir / "first-buffer";
  ChildProcess child({TAVRIK_MACOS_BIN, output},
                     {"TAVRIK_STANDIN_FIRST_AUDIO_MS=" + std::to_string(GetParam()),
                      "TAVRIK_STANDIN_FIRST_BUFFER_FILE=" + firstBuffer});
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  const auto heard = std::chrono::steady_clock::now();
  child.sendSignal(SIGTERM);
  ASSERT_EQ(child.wait(), 0) << child.stderrBytes();

  const std::string written = test::readFile(firstBuffer);
  ASSERT_FALSE(written.empty()) << "no buffer came at all";
  const std::chrono::steady_clock::time_point handed{std::chrono::nanoseconds(std::stoll(written))};
  EXPECT_LE(handed, heard) << "\"recording started\" came before the first audio";
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  ASSERT_GE(wav->samples.size(), 320u) << "the first buffer is not in the file";
  for (std::size_t i = 0; i < 320; ++i) {
    ASSERT_EQ(wav->samples[i], toneSample(i)) << "the file does not begin with the device's first "
                                                 "sample (sample "
                                              << i << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(MacosLayerStart, FirstAudio, testing::Values(-60, 0, 800),
                         [](const auto& info) {
                           return info.param < 0    ? std::string("AtOnce")
                                  : info.param == 0 ? std::string("OnTime")
                                                    : std::string("Late");
                         });

// The construction judges the path before it opens anything, as on the
// other systems: each of these is refused with its own reason (4), and
// left as it was, the FIFO not opened, the symbolic link's file not made.
struct UnwritableCase {
  std::string name;
  std::function<std::string(const TempDir&)> make;  // the path
  std::string reason;
};

void PrintTo(const UnwritableCase& c, std::ostream* out) { *out << c.name; }

class UnwritablePath : public testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritablePath, IsRefusedByTheConstruction) {
  TempDir dir;
  const std::string output = GetParam().make(dir);
  ChildProcess child({TAVRIK_MACOS_BIN, output});
  EXPECT_EQ(child.wait(), 4) << child.stderrBytes();
  EXPECT_EQ(child.stderrLines(),
            (std::vector<std::string>{"tavrik-mic: starting (output=" + output + ")", kAuthorized,
                                      kConstructing,
                                      "tavrik-mic: recorder init failed: cannot write \"" + output +
                                          "\": " + GetParam().reason}));
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere")) << "the link's folder was made";
  struct stat status {};
  ASSERT_EQ(lstat(output.c_str(), &status), 0) << "the path is gone";
  EXPECT_FALSE(S_ISREG(status.st_mode)) << "a file was made in its place";
}

INSTANTIATE_TEST_SUITE_P(
    MacosLayer, UnwritablePath,
    testing::Values(UnwritableCase{"Fifo",
                                   [](const TempDir& d) {
                                     mkfifo((d / "fifo.wav").c_str(), 0644);
                                     return d / "fifo.wav";
                                   },
                                   "not a regular file"},
                    UnwritableCase{"DanglingSymlink",
                                   [](const TempDir& d) {
                                     std::filesystem::create_symlink(d / "nowhere/x.wav",
                                                                     d / "link.wav");
                                     return d / "link.wav";
                                   },
                                   "a symbolic link to a file that does not exist"},
                    UnwritableCase{"Directory",
                                   [](const TempDir& d) {
                                     std::filesystem::create_directory(d / "dir.wav");
                                     return d / "dir.wav";
                                   },
                                   "Is a directory"}),
    [](const testing::TestParamInfo<UnwritableCase>& info) { return info.param.name; });

// One recording per file (a double press with a fixed file name): a second
// tool on the path another is recording is turned away before it touches
// the file, which stays the first one's, whole and consistent.
TEST(MacosLayerOneRecorderPerFile, ASecondRecorderOnTheSamePathIsRefused) {
  TempDir dir;
  const std::string output = dir / "out.wav";
  ChildProcess first({TAVRIK_MACOS_BIN, output});
  ASSERT_TRUE(first.waitForOutput("recording started\n")) << first.stderrBytes();
  std::this_thread::sleep_for(300ms);
  const std::uint64_t before = test::readFile(output).size();
  ChildProcess second({TAVRIK_MACOS_BIN, output});
  EXPECT_EQ(second.wait(), 4) << second.stderrBytes();
  EXPECT_EQ(
      second.stderrLines(),
      (std::vector<std::string>{
          "tavrik-mic: starting (output=" + output + ")", kAuthorized, kConstructing,
          "tavrik-mic: recorder init failed: \"" + output + "\" is in use by another recording"}));
  EXPECT_GE(test::readFile(output).size(), before) << "the second one truncated the file";
  std::this_thread::sleep_for(300ms);
  first.sendSignal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.stderrBytes();
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  EXPECT_EQ(first.stderrLines().back(),
            "tavrik-mic: clean stop, " + std::to_string(wav->fileBytes) + " bytes captured");
  EXPECT_GT(wav->seconds(), 0.55) << "the first recording is not whole";
  // One recording, unbroken: the stand-in's tone from its first sample on.
  for (std::size_t i = 0; i < wav->samples.size(); ++i) {
    ASSERT_EQ(wav->samples[i], toneSample(i)) << "sample " << i;
  }
}

// A microphone lost mid-recording is told within a second of the loss,
// whether Core Audio's listeners hear of it or only the watchdog finds it
// out (the lines and the file: the contract's table above).
struct Loss {
  std::string name;
  std::vector<std::string> env;
};

void PrintTo(const Loss& loss, std::ostream* out) { *out << loss.name; }

class LostMicrophone : public testing::TestWithParam<Loss> {};

TEST_P(LostMicrophone, IsToldWithinASecond) {
  TempDir dir;
  const std::string output = dir / "out.wav";
  const std::string faultFile = dir / "fault";
  std::vector<std::string> env = GetParam().env;
  env.push_back("TAVRIK_STANDIN_FAULT_FILE=" + faultFile);
  ChildProcess child({TAVRIK_MACOS_BIN, output}, env);
  ASSERT_TRUE(child.waitForOutput(kInterrupted, 10s)) << child.stderrBytes();
  const auto told = std::chrono::steady_clock::now();
  const std::string written = test::readFile(faultFile);
  ASSERT_FALSE(written.empty()) << "the stand-in made no fault";
  const std::chrono::steady_clock::time_point lost{std::chrono::nanoseconds(std::stoll(written))};
  EXPECT_LE(told - lost, 1s) << "the line came too late";
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.stderrBytes();
}

INSTANTIATE_TEST_SUITE_P(
    MacosLayer, LostMicrophone,
    testing::Values(Loss{"Unplugged", {"TAVRIK_STANDIN_UNPLUGGED_AFTER_MS=400"}},
                    Loss{"UnpluggedWithoutANotification",
                         {"TAVRIK_STANDIN_UNPLUGGED_AFTER_MS=400", "TAVRIK_STANDIN_UNANNOUNCED=1"}},
                    Loss{"TheDefaultInputChanged",
                         {"TAVRIK_STANDIN_DEFAULT_CHANGES_AFTER_MS=400"}}),
    [](const testing::TestParamInfo<Loss>& info) { return info.param.name; });

// SIGKILL cannot be caught, so the tool gets no chance to finish the file: what is read here is
// what its writes had left on disk.
TEST(MacosLayerStop, AKilledRecordingIsStillAValidFile) {
  TempDir dir;
  const std::string output = dir / "killed.wav";
  ChildProcess child({TAVRIK_MACOS_BIN, output});
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(800ms);
  child.sendSignal(SIGKILL);
  // A death by signal is reported as in a shell, here 128 + 9 = 137.
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  // The header follows every write, and a write is one 20 ms buffer.
  EXPECT_TRUE(wav->intactAfterKill(0.05));
  // Of the 800 ms hold, up to 200 ms may be missing.
  EXPECT_GE(wav->seconds(), 0.6);
  EXPECT_NEAR(test::toneOf(*wav), kToneHz, 1);
}

TEST(MacosLayerStop, AFileDeletedWhileRecordingIsMeasuredAsMissing) {
  TempDir dir;
  const std::string output = dir / "gone.wav";
  ChildProcess child({TAVRIK_MACOS_BIN, output});
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  // Has to follow "recording started", when the file is there to remove. Unlinking takes away the
  // name, so a size looked up by path finds nothing.
  ASSERT_EQ(unlink(output.c_str()), 0);
  child.sendSignal(SIGTERM);
  // Audio was captured, but with no file at the path the run must not count as a clean stop.
  EXPECT_EQ(child.wait(), 5);
  const auto lines = child.stderrLines();
  // Guards the index below: with fewer than two lines the unsigned subtraction would wrap around.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "tavrik-mic: post-stop file size=-1 bytes");
}

// Either signal is heard from the first line on: the parent may stop the
// tool the moment it reads it.
class StopAtTheFirstLine : public testing::TestWithParam<int> {};

// How far the setup has come when the signal lands is left open, so three endings count: 0 with
// audio captured, 6 with a header alone, 8 before capturing began. Default handling of the signal
// would show as 143 for SIGTERM or 130 for SIGINT.
TEST_P(StopAtTheFirstLine, IsHandledWithinTheContract) {
  TempDir dir;
  const std::string output = dir / "out.wav";
  ChildProcess child({TAVRIK_MACOS_BIN, output});
  ASSERT_TRUE(child.waitForOutput("\n")) << child.stderrBytes();
  child.sendSignal(GetParam());
  const int status = child.wait();
  EXPECT_TRUE(status == 0 || status == 6 || status == 8) << "killed, not stopped: " << status;
  // The signal is named whichever way the run ends, in the "stopping" line or in the message about
  // a stop during initialization.
  const std::string reason = GetParam() == SIGTERM ? "SIGTERM" : "SIGINT";
  EXPECT_NE(child.stderrBytes().find(reason), std::string::npos) << child.stderrBytes();
}

// The name function treats whatever is not SIGTERM as SIGINT, so a third signal would produce a
// duplicate name, which googletest rejects.
INSTANTIATE_TEST_SUITE_P(Signals, StopAtTheFirstLine, testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return info.param == SIGTERM ? "Sigterm" : "Sigint";
                         });

}  // namespace
