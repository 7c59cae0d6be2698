// A private sound server with a virtual microphone playing a known tone,
// started by tests/support/testmic.sh in a temporary folder, and what the
// end-to-end tests expect of the real tool recording it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/wav_file.h"

namespace test {

// Runs tests/support/testmic.sh COMMAND DIR OPTIONS on behalf of this test
// process: what it starts ends with this process, also when the process
// crashes or is killed (TESTMIC_OWNER), and its helper programs are built
// once into the build folder. Returns testmic.sh's exit status; what it
// wrote to stderr goes to `said` if given, else to the test's output.
int testmic(const std::string& command, const std::string& dir, const std::string& options = "",
            std::string* said = nullptr);

// For a test's set-up or body: whether a part of the rig it needs (`what`:
// a microphone, a device) could be set up, `reason` saying why not. The
// first test to find a part unusable fails with the reason; the others that
// need it skip and point to that failure, so a rig that cannot start is one
// failure, not one per test. Return at once on false.
bool rigUsable(bool ready, const std::string& what, const std::string& reason);

class TestMicrophone {
 public:
  // `options` are testmic.sh's start options, e.g. "--tone 440",
  // "--source latent", "--server pipewire" or "--server pipewire --source feed".
  // A microphone with options that already failed to start in this process
  // is not tried again (each try waits its full time): it fails alike.
  explicit TestMicrophone(const std::string& options = "");
  ~TestMicrophone();
  TestMicrophone(const TestMicrophone&) = delete;
  TestMicrophone& operator=(const TestMicrophone&) = delete;

  bool started() const { return started_; }
  // started(), for a test's set-up or body (see rigUsable).
  bool usable() const;
  // Its folder: testmic.sh's DIR.
  const std::string& dir() const { return dir_.path(); }
  // The environment entry that points a PulseAudio client at it.
  std::string server() const { return "PULSE_SERVER=unix:" + dir_ / "native"; }
  // Where PipeWire's own clients reach a PipeWire microphone.
  std::string pipewireRuntime() const { return dir_ / "runtime"; }
  // The server that makes the tone: for a microphone that reads a device
  // (the latent one, PipeWire's default) the upstream daemon behind it.
  std::string toneServer() const {
    return upstream_ ? "PULSE_SERVER=unix:" + dir_ / "upstream/native" : server();
  }
  // The tone's daemon command line (started with --cli), for a ToneSwitch.
  std::string cliSocket() const { return dir_ / "cli"; }
  // The latent microphone's source; a null sink's monitor is the other source.
  static constexpr const char* kLatentSource = "microphone";
  static constexpr const char* kOtherSource = "null.monitor";
  bool pactl(const std::string& arguments) const { return client("pactl " + arguments) == 0; }
  void killDaemon() { run("kill"); }
  void freezeDaemon() { run("freeze"); }
  void thawDaemon() { run("thaw"); }
  // The daemon the clients talk to, for a test that signals it at a
  // moment a testmic.sh process would take too long to hit.
  pid_t daemonPid() const { return std::stoi(readFile(dir_ / "daemon.pid")); }
  // PipeWire: another microphone NAME playing `hz` (0: silent), fed by
  // pw-cat, and a microphone going away (its node destroyed, as when a
  // sound card is unplugged).
  bool addSource(const std::string& name, int hz) {
    std::string options = name;
    if (hz > 0) options += ' ' + std::to_string(hz);
    return run("add-source", options) == 0;
  }
  bool removeSource(const std::string& name) { return run("remove-source", name) == 0; }
  // A command run as a client of this server (pactl, pw-cli...); its exit status.
  int client(const std::string& command) const;

 private:
  int run(const std::string& command, const std::string& options = "") {
    return testmic(command, dir_.path(), options);
  }
  TempDir dir_;
  std::string options_;
  bool upstream_;
  bool started_ = false;
  std::string failure_;  // why it did not start
};

// The tool's first five lines for `output`, up to "recording started".
std::vector<std::string> startLines(const std::string& output);

// The eight lines of a recording stopped by `reason` into a file of `size` bytes.
std::vector<std::string> cleanStopLines(const std::string& output, const std::string& reason,
                                        std::uint64_t size);

// `tavrik-mic --list-devices` (`tool`, with `env` added): its exit status,
// the lines on its standard output, and its stderr lines.
struct DeviceListing {
  int status = -1;
  std::vector<std::string> devices;
  std::vector<std::string> lines;
};
DeviceListing listDevices(const std::string& tool, const std::vector<std::string>& env,
                          const std::string& dir);

// The JSON line --list-devices prints for a device.
std::string deviceLine(const std::string& id, const std::string& name, bool isDefault,
                       bool isMonitor);

// The lines of a recording of `size` bytes stopped by SIGTERM whose every
// sample was exactly zero: the size line, then `cause`, then the fixed
// no-audio line (status 5).
std::vector<std::string> silentStopLines(const std::string& output, std::uint64_t size,
                                         const std::string& cause);

// The Linux build's causes of such a recording.
inline const std::string kMutedCause =
    "every sample is exactly zero: the microphone is muted (or its input level is at zero)";
inline const std::string kMonitorCause =
    "every sample is exactly zero: the microphone records what an output plays (a monitor), and "
    "nothing was playing";

// The tone's frequency, skipping the first 10 ms, where the server's
// resampler settles.
double toneOf(const WavFile& wav);

// The honest start, on a microphone whose first audio comes late (a remap
// source's first stream, the fault shim's TAVRIK_FAULT_FIRST_PEEK_MS):
// `child`, recording `output`, is held `hold` from "recording started" and
// stopped; the file holds the tone `hz` for all of that hold, since the line
// came only once the audio did.
void expectTheToneFromRecordingStartedOn(ChildProcess& child, const std::string& output, double hz,
                                         std::chrono::milliseconds hold);

// A stop sent as the recorder starts (at "calling record()…", right before
// the capture opens: a slow, sanitized tool may take longer than the
// patience to get there from its first line), while the start waits for a
// late first audio, is answered by the start-up patience, not held until
// the audio: no "recording started", a header-only file, status 6.
void expectAStopDuringTheWaitToBeAnsweredAtOnce(ChildProcess& child, const std::string& output);

// Without a stop, a microphone that delivers nothing for 5 s fails the
// start: the line that says so before the fixed one, status 3, no file.
void expectTheStartToBeGivenUp(ChildProcess& child, const std::string& output);

// How many of the --list-devices lines are marked as the default.
long defaultsIn(const std::vector<std::string>& devices);

// A recording of a chosen microphone whose tone is `chosenHz`, held 800 ms
// and stopped by SIGTERM: a clean stop with the chosen tone throughout and
// none of the default's (`defaultHz`).
void expectTheChosenToneOnly(ChildProcess& child, const std::string& output, double chosenHz,
                             double defaultHz);

}  // namespace test
