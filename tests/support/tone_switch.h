// Mutes and unmutes a test microphone's tone through the daemon's command
// line (testmic.sh --cli), and tells when the daemon has done it: a marker
// at a known wall time for tests that date the file's samples.
#pragma once

#include <chrono>
#include <string>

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

}  // namespace test
