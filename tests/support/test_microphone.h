// A private sound server with a virtual microphone playing a known tone,
// started by tests/support/testmic.sh in a temporary folder, and what the
// end-to-end tests expect of the real tool recording it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/wav_file.h"

namespace test {

class TestMicrophone {
 public:
  // `options` are testmic.sh's start options, e.g. "--tone 440",
  // "--source latent", "--server pipewire" or "--server pipewire --source feed".
  explicit TestMicrophone(const std::string& options = "");
  ~TestMicrophone();
  TestMicrophone(const TestMicrophone&) = delete;
  TestMicrophone& operator=(const TestMicrophone&) = delete;

  bool started() const { return started_; }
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
  int run(const std::string& command, const std::string& options = "");
  TempDir dir_;
  bool upstream_;
  bool started_ = false;
};

// The tool's first five lines for `output`, up to "recording started".
std::vector<std::string> startLines(const std::string& output);

// The eight lines of a recording stopped by `reason` into a file of `size` bytes.
std::vector<std::string> cleanStopLines(const std::string& output, const std::string& reason,
                                        std::uint64_t size);

// The tone's frequency, skipping the first 10 ms, where the server's
// resampler settles.
double toneOf(const WavFile& wav);

}  // namespace test
