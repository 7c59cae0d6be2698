// Mutes and unmutes a test microphone's tone through the daemon's command
// line (testmic.sh --cli), and tells when the daemon has done it: a marker
// at a known wall time for tests that date the file's samples.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_microphone.h"

namespace test {

class ToneSwitch {
 public:
  using Clock = std::chrono::steady_clock;

  // `cliSocket` is the daemon's DIR/cli; `toneServer` the PULSE_SERVER of
  // the daemon that plays the tone (for a latent microphone its upstream).
  ToneSwitch(const std::string& cliSocket, const std::string& toneServer);
  ~ToneSwitch();
  ToneSwitch(const ToneSwitch&) = delete;
  ToneSwitch& operator=(const ToneSwitch&) = delete;

  bool ready() const { return fd_ >= 0 && toneInput_ >= 0; }

  // Sets the mute and waits until the daemon has carried it out. Returns
  // the moment the command left; `took` is how long the daemon needed.
  Clock::time_point set(bool muted, Clock::duration& took);

 private:
  int fd_ = -1;
  int toneInput_ = -1;  // the module-sine sink input
};

// How much of the audio before the stop signal each of several recordings
// by `binary` lacks, in ms (negative: it holds audio from after the
// signal). The tone is muted for 100 ms and unmuted at U, a moment the
// daemon confirms to within 3 ms; the signal goes 150 ms later, at S. The
// file's audio after the gap should then be S - U long. A run where the
// daemon was slow to mute, or where the gap is not one clean quiet stretch
// (a starved daemon dropped audio beside it), measures nothing and is left
// out: up to `wanted` figures from at most 2 * wanted + 2 runs, sorted. The
// microphone must have been started with --cli.
std::vector<double> missingAtTheStopMs(const TestMicrophone& microphone, const std::string& binary,
                                       size_t wanted);

// A recorder other than a Linux binary stopped by SIGTERM: how it starts
// recording into an output path, and how it is asked to stop (S is the
// moment just before `stop`).
struct Recorder {
  std::function<std::unique_ptr<ChildProcess>(const std::string& output)> start;
  std::function<void(ChildProcess&)> stop;
};

std::vector<double> missingAtTheStopMs(const TestMicrophone& microphone, const Recorder& recorder,
                                       size_t wanted);

}  // namespace test
