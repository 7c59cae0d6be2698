/*
 * Uses short mutes of a tone, sent over a daemon's command-line socket, as time marks to measure
 * how much sound recordings lack before their stop. One ToneSwitch serves a whole series: each run
 * starts a recorder, mutes and unmutes, stops the recorder and looks for the gap in the finished
 * WAV file. A run without a usable gap gives no figure and another is tried, up to a limit.
 */
#include "tests/support/tone_switch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/wav_file.h"

namespace test {

namespace {

// The index is the first column of a pactl line, and atoi stops at the tab after it. The last
// matching line wins; without one the result is -1, which makes ready() false.
int toneInputOf(const std::string& server) {
  const std::string command = "env " + server + " pactl list short sink-inputs 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  int index = -1;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    if (std::strstr(line, "module-sine.c") != nullptr) index = std::atoi(line);
  }
  pclose(pipe);
  return index;
}

}  // namespace

ToneSwitch::ToneSwitch(const std::string& cliSocket, const std::string& toneServer)
    : toneInput_(toneInputOf(toneServer)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, since the copy below includes the
  // terminating zero.
  if (cliSocket.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, cliSocket.c_str(), cliSocket.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

ToneSwitch::~ToneSwitch() {
  if (fd_ >= 0) close(fd_);
}

// The command line answers a successful mute with nothing; the listing
// after it answers once the mute is done.
ToneSwitch::Clock::time_point ToneSwitch::set(bool muted, Clock::duration& took) {
  std::ostringstream command;
  command << "set-sink-input-mute " << toneInput_ << ' ' << (muted ? 1 : 0) << "\nlist-samples\n";
  const std::string bytes = command.str();
  const Clock::time_point sent = Clock::now();
  // Left at the maximum by the early returns, so a failed command looks slower than kConfirmed and
  // missingInOneRun drops the run.
  took = Clock::duration::max();
  if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return sent;
  std::string reply;
  char buffer[256];
  while (reply.find("available.\n") == std::string::npos) {
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got <= 0) return sent;
    reply.append(buffer, static_cast<size_t>(got));
  }
  took = Clock::now() - sent;
  return sent;
}

namespace {

// Example: the signal goes 150 ms after the unmute and the file holds 2320 samples after the gap,
// 145 ms at 16000 Hz, so 5 ms are missing. With 2480 samples (155 ms) the result is -5.
std::optional<double> missingInOneRun(ToneSwitch& tone, const Recorder& recorder,
                                      const TempDir& dir) {
  using namespace std::chrono_literals;
  using Clock = ToneSwitch::Clock;
  constexpr auto kConfirmed = 3ms;
  const std::string output = dir / "tail.wav";
  const std::unique_ptr<ChildProcess> started = recorder.start(output);
  ChildProcess& child = *started;
  EXPECT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  std::this_thread::sleep_for(300ms);
  Clock::duration muting{};
  Clock::duration unmuting{};
  tone.set(true, muting);
  std::this_thread::sleep_for(100ms);
  const Clock::time_point unmuted = tone.set(false, unmuting);
  // Counted from the sending of the unmute, not from its answer. Oversleeping does not skew the
  // result, as the clock is read again afterwards.
  std::this_thread::sleep_until(unmuted + 150ms);
  const Clock::time_point signalled = Clock::now();
  recorder.stop(child);
  EXPECT_EQ(child.wait(), 0) << child.stderrBytes();
  const auto wav = readWav(output);
  EXPECT_TRUE(wav);
  if (!wav || muting > kConfirmed || unmuting > kConfirmed) return std::nullopt;
  // The bounds are sample counts for 16 kHz and do not follow the file's sampleRate.
  const auto gap = quietRun(wav->samples, 800, 3200);  // 50 to 200 ms
  if (!gap) return std::nullopt;
  const double afterGapMs = (wav->samples.size() - gap->second) * 1000.0 / wav->sampleRate;
  return std::chrono::duration<double, std::milli>(signalled - unmuted).count() - afterGapMs;
}

}  // namespace

std::vector<double> missingAtTheStopMs(const TestMicrophone& microphone, const std::string& binary,
                                       size_t wanted) {
  const Recorder bySigterm{[&](const std::string& output) {
                             return std::make_unique<ChildProcess>(
                                 std::vector<std::string>{binary, output},
                                 std::vector<std::string>{microphone.server()});
                           },
                           [](ChildProcess& child) { child.sendSignal(SIGTERM); }};
  return missingAtTheStopMs(microphone, bySigterm, wanted);
}

std::vector<double> missingAtTheStopMs(const TestMicrophone& microphone, const Recorder& recorder,
                                       size_t wanted) {
  std::vector<double> missing;
  ToneSwitch tone(microphone.cliSocket(), microphone.toneServer());
  EXPECT_TRUE(tone.ready());
  if (!tone.ready()) return missing;
  TempDir dir;
  // With `wanted` at 7, at most 16 runs are made. A failed check ends the series early, keeping
  // the figures so far.
  for (size_t run = 0; run < 2 * wanted + 2 && missing.size() < wanted; ++run) {
    const auto ms = missingInOneRun(tone, recorder, dir);
    if (testing::Test::HasFailure()) break;
    if (ms) missing.push_back(*ms);
  }
  std::sort(missing.begin(), missing.end());
  return missing;
}

}  // namespace test
