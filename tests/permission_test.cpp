// The microphone authorization gate, with the consent service scripted: what
// each status prints, when the user is asked, and when the tool goes on.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

using test::ChildProcess;
using test::TempDir;

// Expected for statuses 1 and 2 alike, in both cases without a request to the user.
const std::string kDenied =
    "tavrik-mic: microphone access denied for the parent process. Grant your editor access in "
    "System Settings → Privacy & Security → Microphone, then fully quit and reopen the editor "
    "(Cmd+Q, not just window close).";
// Expected for status 0 alone, the one status that leads to a request.
const std::string kRequesting =
    "tavrik-mic: requesting microphone access (first run; macOS dialog will appear attributed "
    "to the parent editor)";
const std::string kConstructing = "tavrik-mic: constructing AVAudioRecorder…";

// Status and answer are strings because they are pasted into environment variables for the
// scripted tool.
struct GateCase {
  std::string name;
  std::string status;
  // Set even where nobody should be asked, and then to the answer that contradicts the expected
  // result: "authorized" carries deny yet goes on, "denied" carries grant yet ends with 7. A gate
  // that consulted it there would fail the case.
  std::string answer;
  int exitStatus;
  std::vector<std::string> gateLines;  // after the start line
  // The trace expected from the scripted service, in order. No "request" means the user was not
  // asked; no "construct" means the gate ended the run.
  std::vector<std::string> calls;
};

// The cases register under Statuses/Gate; the plain test at the end shares the name Gate but not
// this fixture.
class Gate : public testing::TestWithParam<GateCase> {};

// Construction is scripted to fail right after the gate, so that a run that
// gets past the gate ends at once with status 4 and a known line.
TEST_P(Gate, DecidesFromTheStatusAndTheAnswer) {
  const GateCase& c = GetParam();
  TempDir dir;
  ChildProcess child(
      {TAVRIK_SCRIPTED_BIN, dir / "out.wav"},
      {"TAVRIK_TEST_AUTH=" + c.status, "TAVRIK_TEST_ANSWER=" + c.answer, "TAVRIK_TEST_ANSWER_MS=50",
       "TAVRIK_TEST_INIT_ERROR=past the gate", "TAVRIK_TEST_TRACE=" + dir / "trace"});
  // The trace and the lines are complete once the process has ended, so the wait comes before both
  // are read.
  EXPECT_EQ(child.wait(), c.exitStatus);
  std::vector<std::string> lines = child.stderrLines();
  // Erasing the first element of an empty vector is undefined, so this has to stop the test.
  ASSERT_FALSE(lines.empty());
  lines.erase(lines.begin());
  EXPECT_EQ(lines, c.gateLines);
  EXPECT_EQ(test::splitLines(test::readFile(dir / "trace")), c.calls);
}

// The text after "init failed: " repeats the value given in TAVRIK_TEST_INIT_ERROR; change both
// together.
const std::vector<std::string> kPastTheGate = {kConstructing,
                                               "tavrik-mic: recorder init failed: past the gate"};

// Takes the first list by value and appends to that copy, so the shared kPastTheGate stays as it
// is. One gate line becomes three lines.
std::vector<std::string> then(std::vector<std::string> lines,
                              const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// Covers the four named statuses and one value on either side of them, 4 and -1, which must go on
// with a warning. Status 4 at exit means the gate was passed, 7 that it refused.
INSTANTIATE_TEST_SUITE_P(
    Statuses, Gate,
    testing::Values(
        GateCase{"authorized",
                 "3",
                 "deny",
                 4,
                 then({"tavrik-mic: TCC mic auth=3 (authorized)"}, kPastTheGate),
                 {"auth", "construct"}},
        GateCase{"granted",
                 "0",
                 "grant",
                 4,
                 then({"tavrik-mic: TCC mic auth=0 (notDetermined)", kRequesting,
                       "tavrik-mic: user granted microphone access."},
                      kPastTheGate),
                 {"auth", "request", "construct"}},
        GateCase{"refused",
                 "0",
                 "deny",
                 7,
                 {"tavrik-mic: TCC mic auth=0 (notDetermined)", kRequesting,
                  "tavrik-mic: user denied microphone access in the system dialog."},
                 {"auth", "request"}},
        GateCase{"restricted",
                 "1",
                 "grant",
                 7,
                 {"tavrik-mic: TCC mic auth=1 (restricted)", kDenied},
                 {"auth"}},
        GateCase{
            "denied", "2", "grant", 7, {"tavrik-mic: TCC mic auth=2 (denied)", kDenied}, {"auth"}},
        GateCase{"unnamed",
                 "4",
                 "deny",
                 4,
                 then({"tavrik-mic: TCC mic auth=4 (unknown)",
                       "tavrik-mic: unknown TCC auth status (4); proceeding anyway."},
                      kPastTheGate),
                 {"auth", "construct"}},
        GateCase{"negative",
                 "-1",
                 "deny",
                 4,
                 then({"tavrik-mic: TCC mic auth=-1 (unknown)",
                       "tavrik-mic: unknown TCC auth status (-1); proceeding anyway."},
                      kPastTheGate),
                 {"auth", "construct"}}),
    [](const testing::TestParamInfo<GateCase>& info) { return info.param.name; });

// While the user looks at the dialog the main thread waits; a stop sent
// meanwhile is held and stops the recording once it runs.
TEST(Gate, StopDuringTheRequestIsHandledAfterRecordingStarted) {
  TempDir dir;
  ChildProcess child(
      {TAVRIK_SCRIPTED_BIN, dir / "out.wav"},
      {"TAVRIK_TEST_AUTH=0", "TAVRIK_TEST_ANSWER=grant", "TAVRIK_TEST_ANSWER_MS=400"});
  // Puts the signal inside the 400 ms before the scripted answer arrives.
  ASSERT_TRUE(child.waitForOutput("requesting microphone access"));
  child.sendSignal(SIGINT);
  // A stop held back until recording runs ends as a clean stop, not as one during setup.
  EXPECT_EQ(child.wait(), 0);
  const std::vector<std::string> lines = child.stderrLines();
  // Start, status, request, grant, constructing, constructed, started, stopping, size and clean
  // stop make ten; the indexes below rely on it.
  ASSERT_EQ(lines.size(), 10u) << child.stderrBytes();
  EXPECT_EQ(lines[3], "tavrik-mic: user granted microphone access.");
  EXPECT_EQ(lines[6], "tavrik-mic: recording started");
  EXPECT_EQ(lines[7], "tavrik-mic: stopping (reason=SIGINT)");
  EXPECT_EQ(lines[9], "tavrik-mic: clean stop, 1044 bytes captured");
}

}  // namespace
