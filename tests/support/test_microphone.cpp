/*
 * Drives the shell script that sets up a private microphone, and checks what a recorder wrote to
 * its stderr and its WAV file. A TestMicrophone runs the script's start in its constructor and its
 * stop in its destructor. A failed start is remembered per option string for the whole process, so
 * a later microphone with the same options fails without a new try. The expect functions take a
 * child that is already running, wait for a line, a file or its end, and compare its stderr with
 * lists that grow out of startLines.
 */
#include "tests/support/test_microphone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace test {

using namespace std::chrono_literals;

int testmic(const std::string& command, const std::string& dir, const std::string& options,
            std::string* said) {
  // The parts are joined unquoted, so that the shell splits `options` into separate arguments;
  // `dir` must therefore hold no spaces. Both TAVRIK_ macros must be string literals, as they are
  // joined to their neighbours at compile time.
  std::string line = "TESTMIC_OWNER=" + std::to_string(getpid()) +
                     " TESTMIC_TOOLS=" TAVRIK_TESTMIC_TOOLS " " TAVRIK_TESTMIC " " + command + " " +
                     dir + " " + options;
  const std::string saidFile = dir + "/testmic-said";
  if (said != nullptr) line += " 2>" + saidFile;
  const int status = std::system(line.c_str());
  // Without its trailing newlines the text fits into a failure message, and output of newlines
  // alone counts as empty, which the constructor checks for.
  if (said != nullptr) {
    *said = readFile(saidFile);
    while (!said->empty() && said->back() == '\n') said->pop_back();
    unlink(saidFile.c_str());
  }
  // A shell ended by a signal gives 128 plus its number, as shells report it themselves: 137 for
  // SIGKILL (9).
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// FAIL() and GTEST_SKIP() return from the function they stand in and need it to return void, so
// rigUsable, which returns a bool, reaches them through these two helpers. They end only the
// helper, which is why the test must still return by itself.
void failWith(const std::string& what, const std::string& reason) {
  FAIL() << what << " could not be set up: " << reason;
}

void skipFor(const std::string& what) {
  GTEST_SKIP() << what << " could not be set up: see the first test that needed it";
}

}  // namespace

bool rigUsable(bool ready, const std::string& what, const std::string& reason) {
  if (ready) return true;
  // Lives as long as the process, so the first failure is remembered across tests. insert().second
  // is true only when `what` was not in the set yet: the first call fails, later ones with the
  // same text skip.
  static std::set<std::string> reported;
  if (reported.insert(what).second) {
    failWith(what, reason);
  } else {
    skipFor(what);
  }
  return false;
}

namespace {

// Why a start with the given options failed, for those that did.
std::map<std::string, std::string>& failedStarts() {
  static std::map<std::string, std::string> failed;
  return failed;
}

}  // namespace

// upstream_ is true for "--source latent" and for "--server pipewire", but false for "--server
// pipewire --source feed" and for "--tone 440". The match is on the text, so options must be
// written with single spaces. For the same reason failed starts are found again only under an
// identical string.
TestMicrophone::TestMicrophone(const std::string& options)
    : options_(options),
      upstream_(options.find("--source latent") != std::string::npos ||
                (options.find("--server pipewire") != std::string::npos &&
                 options.find("--source feed") == std::string::npos)) {
  chmod(dir_.path().c_str(), 0755);  // reachable by other users too
  const auto failed = failedStarts().find(options);
  if (failed != failedStarts().end()) {
    failure_ = failed->second;
    return;
  }
  const int status = testmic("start", dir_.path(), options, &failure_);
  started_ = status == 0;
  if (started_) return;
  // A script that failed without a word still leaves a reason for rigUsable to show.
  if (failure_.empty()) failure_ = "testmic.sh start ended with status " + std::to_string(status);
  failedStarts().emplace(options, failure_);
}

// Stops also after a failed start, which may have left something running. The folder is still
// there for the script, as members are destroyed only after this body.
TestMicrophone::~TestMicrophone() { run("stop"); }

bool TestMicrophone::usable() const {
  return rigUsable(started_, "the test microphone (testmic.sh start " + options_ + ")", failure_);
}

int TestMicrophone::client(const std::string& command) const {
  // The export and the parentheses make the environment and the redirection hold for the whole of
  // `command`, also when it is a list or a pipeline.
  const std::string line = "export " + server() + " PIPEWIRE_RUNTIME_DIR=" + pipewireRuntime() +
                           "; (" + command + ") >/dev/null 2>&1";
  return std::system(line.c_str());
}

// "recording started" must stay last: the checks for a start that never got that far drop or
// replace the last entry.
std::vector<std::string> startLines(const std::string& output) {
  return {"tavrik-mic: starting (output=" + output + ")", "tavrik-mic: TCC mic auth=3 (authorized)",
          "tavrik-mic: constructing AVAudioRecorder…",
          "tavrik-mic: AVAudioRecorder constructed; calling record()…",
          "tavrik-mic: recording started"};
}

std::vector<std::string> cleanStopLines(const std::string& output, const std::string& reason,
                                        std::uint64_t size) {
  std::vector<std::string> lines = startLines(output);
  lines.push_back("tavrik-mic: stopping (reason=" + reason + ")");
  lines.push_back("tavrik-mic: post-stop file size=" + std::to_string(size) + " bytes");
  lines.push_back("tavrik-mic: clean stop, " + std::to_string(size) + " bytes captured");
  return lines;
}

DeviceListing listDevices(const std::string& tool, const std::vector<std::string>& env,
                          const std::string& dir) {
  const std::string out = dir + "/devices.jsonl";
  // The paths are passed as $0 and $1, so they need no quoting. With exec the tool takes the
  // shell's place, and the status and stderr read below are the tool's own.
  ChildProcess child({"/bin/sh", "-c", "exec \"$0\" --list-devices >\"$1\"", tool, out}, env);
  DeviceListing listing;
  listing.status = child.wait(30s);
  listing.lines = child.stderrLines();
  std::istringstream lines(readFile(out));
  for (std::string line; std::getline(lines, line);) listing.devices.push_back(line);
  return listing;
}

// `id` and `name` go in as they are, so the caller passes them already escaped for JSON.
std::string deviceLine(const std::string& id, const std::string& name, bool isDefault,
                       bool isMonitor) {
  const auto flag = [](bool on) { return on ? "true" : "false"; };
  return "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"default\":" + flag(isDefault) +
         ",\"monitor\":" + flag(isMonitor) + "}";
}

std::vector<std::string> silentStopLines(const std::string& output, std::uint64_t size,
                                         const std::string& cause) {
  std::vector<std::string> lines = cleanStopLines(output, "SIGTERM", size);
  // The "clean stop" line gives way to the cause, and the fixed line makes nine.
  lines.back() = "tavrik-mic: " + cause;
  lines.push_back(
      "tavrik-mic: no audio captured — file is missing or empty. AVAudioRecorder.record() returned "
      "true but the OS delivered zero samples. This is the macOS \"silent TCC denial\" mode: TCC "
      "says authorized but the audio subsystem is suppressing capture. Try: tccutil reset "
      "Microphone, then re-grant in System Settings → Privacy & Security → Microphone, then "
      "Cmd+Q the editor and reopen.");
  return lines;
}

// The 160 samples skipped are 10 ms at 16000 Hz. A shorter recording leaves nothing to measure,
// and the result is 0.
double toneOf(const WavFile& wav) {
  const std::vector<std::int16_t> settled(
      wav.samples.begin() + std::min<size_t>(160, wav.samples.size()), wav.samples.end());
  return toneFrequency(settled, wav.sampleRate);
}

void expectTheToneFromRecordingStartedOn(ChildProcess& child, const std::string& output, double hz,
                                         std::chrono::milliseconds hold) {
  // The result is kept and asserted only after the child has been stopped and waited for, since a
  // failing ASSERT returns at once.
  const bool started = child.waitForOutput("recording started\n", 20s);
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(hold);
  // Measured because a sleep may overrun: if 1000 ms became 1040, the file must hold at least 1.01
  // s.
  const std::chrono::duration<double> held = std::chrono::steady_clock::now() - from;
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.stderrBytes();
  ASSERT_TRUE(started) << child.stderrBytes();
  const auto wav = readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  // The file may hold more (the audio that came before the line reached
  // us), never less: a line sent before the audio would cost its delay.
  EXPECT_GE(wav->seconds(), held.count() - 0.03) << "audio missing after \"recording started\"";
  EXPECT_NEAR(toneOf(*wav), hz, 3);
  EXPECT_EQ(child.stderrLines(), cleanStopLines(output, "SIGTERM", wav->fileBytes));
}

void expectAStopDuringTheWaitToBeAnsweredAtOnce(ChildProcess& child, const std::string& output) {
  ASSERT_TRUE(child.waitForOutput("calling record()…\n", 20s)) << child.stderrBytes();
  // The file exists once the stream is set up and the wait for its audio
  // has begun: a stop before that, while a slow (sanitized, loaded) tool
  // still sets the stream up, is a stop during the start (status 8).
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  while (!fileExists(output) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(fileExists(output)) << child.stderrBytes();
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 6) << child.stderrBytes();
  std::vector<std::string> expected = startLines(output);
  expected.pop_back();  // the audio never came
  expected.push_back("tavrik-mic: stopping (reason=SIGTERM)");
  expected.push_back("tavrik-mic: post-stop file size=44 bytes");
  const std::vector<std::string> lines = child.stderrLines();
  // Five start lines less one, plus two, make six, and the tool's closing line is the seventh. The
  // count has to be right before the last line is split off below, as that needs a line to be
  // there.
  ASSERT_EQ(lines.size(), expected.size() + 1) << child.stderrBytes();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), expected);
  // Only the beginning of the last line is compared: rfind from position 0 finds the text there or
  // not at all.
  EXPECT_EQ(lines.back().rfind("tavrik-mic: empty WAV (44 bytes — header only)", 0), 0u);
}

void expectTheStartToBeGivenUp(ChildProcess& child, const std::string& output) {
  // No signal is sent: the tool has to give up by itself.
  EXPECT_EQ(child.wait(), 3) << child.stderrBytes();
  std::vector<std::string> expected = startLines(output);
  expected.back() = "tavrik-mic: the microphone delivered no audio within 5 s";
  expected.push_back(
      "tavrik-mic: AVAudioRecorder.record() returned false — usually means TCC denied between "
      "probe and record(), or the audio session couldn't be acquired.");
  EXPECT_EQ(child.stderrLines(), expected);
  EXPECT_FALSE(fileExists(output)) << "nothing left where nothing was recorded";
}

long defaultsIn(const std::vector<std::string>& devices) {
  return std::count_if(devices.begin(), devices.end(), [](const std::string& line) {
    return line.find("\"default\":true") != std::string::npos;
  });
}

void expectTheChosenToneOnly(ChildProcess& child, const std::string& output, double chosenHz,
                             double defaultHz) {
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(800ms);
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.stderrBytes();
  const auto wav = readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  EXPECT_EQ(child.stderrLines(), cleanStopLines(output, "SIGTERM", wav->fileBytes));
  // toneShare accepts periods within 10% of the wanted one, so the two tones must lie further
  // apart than that. At 16000 Hz, 440 Hz crosses zero every 36 or 37 samples, while 660 Hz accepts
  // only 22 to 26.
  EXPECT_GT(toneShare(wav->samples, 16000, chosenHz), 0.9);
  EXPECT_LT(toneShare(wav->samples, 16000, defaultHz), 0.01) << "never the default";
}

}  // namespace test
