#include "platform/alsa/alsa_capture.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/main_loop/main_queue.h"
#include "platform/startup/startup_wait.h"
#include "platform/text/one_line.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// Short periods keep the first sample and the last one close to the
// moments the user pressed and released the button; a device that cannot
// go this low grants its smallest.
constexpr unsigned kPeriodUsec = 10000;

// A large buffer costs no latency on capture (each period is read as soon
// as it is full) and rides out half a second in which the thread gets no
// CPU before the device overruns.
constexpr unsigned kBufferUsec = 500000;

// How far a device's clock may run ahead of the system's, as a fraction
// (1/1000) of the time since the start, before the pacing holds it back.
constexpr std::uint64_t kClockTolerance = 1000;

// How often the thread looks at the stop flag should finish()'s wake-up
// ever fail to arrive.
constexpr auto kPollTimeout = 100ms;

// How much longer than the device's reported delay the tail may take.
constexpr auto kTailSlack = 15ms;

// The longest a stop waits for the device at all: the parent must get its
// verdict even from a device that no longer delivers.
constexpr auto kTailLimit = 1000ms;

}  // namespace

AlsaCapture::AlsaCapture(Pcm pcm, std::string name, const CaptureFormat& format, std::string path,
                         InterruptionHandler onInterrupted)
    : pcm_(std::move(pcm)),
      name_(std::move(name)),
      format_(format),
      path_(std::move(path)),
      interruption_(onInterrupted) {}

AlsaCapture::~AlsaCapture() {
  if (thread_.joinable()) finish();
  if (wake_ != -1) close(wake_);
}

bool AlsaCapture::start(std::string& error) {
  if (pcm_ == nullptr) return false;
  // A plugin's calls can hang as its open can (see openCaptureDevice):
  // set up on a thread of our own, waited for in bounded time. Given up,
  // that thread keeps the device to itself until the process exits.
  settingUp_ = true;
  const std::optional<bool> ready = runBounded([this] {
    // The device runs before the file exists: creating it does not delay
    // the first sample, which waits in the device's buffer.
    if (!configure() || !preparePolling()) return false;
    startedAt_ = drainedAt_ = Clock::now();  // the pacing's origin: no later than the device's
    return snd_pcm_start(pcm_.get()) >= 0;
  });
  settingUp_ = false;
  if (!ready)
    error = "ALSA device \"" + name_ + "\" did not finish its set-up within " + startGiveUpText();
  if (ready != true) return false;
  writer_ = WavWriter::create(path_, format_, error);
  if (writer_ == nullptr) return false;
  thread_ = std::thread(&AlsaCapture::run, this);
  return waitForFirstAudio(error);
}

// "recording started" tells the user to speak, so it waits for the device's
// first period to be in the file (a plugin's server may take its time to
// wake its source). A stop meanwhile is handled as in any start-up wait.
bool AlsaCapture::waitForFirstAudio(std::string& error) {
  const bool gaveUp = !waitAtStartUp(
      [this] { return firstAudio_.load() || ended_.load(); },
      [this] {
        pollfd woken{firstAudioWake_.readEnd(), POLLIN, 0};
        (void)poll(&woken, 1, static_cast<int>(kStartTick.count()));  // EINTR: one tick less
      },
      runPendingEvents);
  if (firstAudio_) return true;
  // A capture that broke off meanwhile has queued its report, which the
  // recorder lets out before the start fails.
  if (gaveUp) error = "the microphone delivered no audio within " + startGiveUpText();
  return false;
}

// alsa-lib's plug layer converts to the file's format, rate and channels
// when the device cannot deliver them itself.
bool AlsaCapture::configure() {
  snd_pcm_t* pcm = pcm_.get();
  snd_pcm_hw_params_t* params = nullptr;
  snd_pcm_hw_params_alloca(&params);
  unsigned period = kPeriodUsec;
  unsigned buffer = kBufferUsec;
  int direction = 0;
  if (snd_pcm_hw_params_any(pcm, params) < 0 ||
      snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      snd_pcm_hw_params_set_format(pcm, params, SND_PCM_FORMAT_S16) < 0 ||
      snd_pcm_hw_params_set_channels(pcm, params, format_.channels) < 0 ||
      snd_pcm_hw_params_set_rate_resample(pcm, params, 1) < 0 ||
      snd_pcm_hw_params_set_rate(pcm, params, format_.rate, 0) < 0 ||
      snd_pcm_hw_params_set_period_time_near(pcm, params, &period, &direction) < 0 ||
      snd_pcm_hw_params_set_buffer_time_near(pcm, params, &buffer, &direction) < 0 ||
      snd_pcm_hw_params(pcm, params) < 0) {
    return false;
  }
  if (snd_pcm_get_params(pcm, &blockFrames_, &periodFrames_) < 0) return false;
  block_.resize(blockFrames_ * format_.channels);
  return true;
}

bool AlsaCapture::preparePolling() {
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int count = snd_pcm_poll_descriptors_count(pcm_.get());
  if (wake_ == -1 || count <= 0) return false;
  pollFds_.resize(1 + static_cast<std::size_t>(count));
  pollFds_[0] = {wake_, POLLIN, 0};
  return snd_pcm_poll_descriptors(pcm_.get(), &pollFds_[1], static_cast<unsigned>(count)) == count;
}

void AlsaCapture::finish() {
  if (settingUp_) {
    // Stopped while the device was still being set up (on another thread,
    // which keeps it): nothing was captured, and the file at the path must
    // say so rather than still be whatever was there before.
    std::string error;
    writer_ = WavWriter::create(path_, format_, error);
    if (writer_ != nullptr) writer_->close();
    return;
  }
  if (thread_.joinable()) {
    stopping_ = true;
    // Should the wake-up fail, the thread still sees the flag within kPollTimeout.
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  // The device is left running: the process ends right after the stop and
  // that closes it. Stopping it here would be a call that the pulse plugin
  // makes wait for its server, with no limit should that server hang.
  if (writer_ != nullptr) writer_->close();
}

void AlsaCapture::run() {
  // A name to find the thread by (a debugger, the overrun test); nothing
  // depends on it, so a failure is of no consequence.
  (void)pthread_setname_np(pthread_self(), "alsa-capture");
  while (!stopping_) {
    waitForAudio(kPollTimeout, true);
    if (!readAvailable(true)) {
      ended_ = true;
      firstAudioWake_.wake();
      return;
    }
  }
  collectTail();
}

// Sleeps until the device has a period for us, the timeout passes or, with
// `wakeOnStop`, finish() asks the thread to stop. Ahead of the clock it
// sleeps until the clock allows a period, whatever the device offers.
void AlsaCapture::waitForAudio(Clock::duration timeout, bool wakeOnStop) {
  const snd_pcm_uframes_t room = allowance();
  if (room < periodFrames_) {
    const auto clockAllows = durationOf(periodFrames_ - room);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::min(timeout, clockAllows));
    (void)poll(pollFds_.data(), wakeOnStop ? 1 : 0, static_cast<int>(ms.count()));
    return;
  }
  pollfd* fds = pollFds_.data() + (wakeOnStop ? 0 : 1);
  const auto count = static_cast<nfds_t>(pollFds_.size() - (wakeOnStop ? 0 : 1));
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  if (poll(fds, count, static_cast<int>(ms)) <= 0) return;  // EINTR or nothing yet: read anyway
  // Some plugins (the pulse one among them) need their events translated
  // and acknowledged; a failure shows up again in the read that follows.
  unsigned short events = 0;
  (void)snd_pcm_poll_descriptors_revents(pcm_.get(), &pollFds_[1],
                                         static_cast<unsigned>(pollFds_.size() - 1), &events);
}

// Reads and writes what the device holds, a block at a time, for as long
// as the clock allows, until `upTo` frames have been read in all and, with
// `untilStop`, until the stop is asked for. False once capture cannot go on
// (the device failed, the file takes no more); that was reported.
bool AlsaCapture::readAvailable(bool untilStop, std::uint64_t upTo) {
  while (!(untilStop && stopping_) && framesRead_ < upTo) {
    // Read slower than a frame's time, a device ahead of the clock finds
    // the allowance grown again after every read: `upTo` ends the tail.
    const snd_pcm_uframes_t room = static_cast<snd_pcm_uframes_t>(
        std::min<std::uint64_t>({blockFrames_, allowance(), upTo - framesRead_}));
    if (room == 0) return true;  // ahead of the clock: the rest waits
    const snd_pcm_sframes_t frames = snd_pcm_readi(pcm_.get(), block_.data(), room);
    if (frames == -EAGAIN) break;
    if (frames < 0) return recover(static_cast<int>(frames));
    framesRead_ += static_cast<std::uint64_t>(frames);
    if (!write(block_.data(), static_cast<std::uint64_t>(frames))) return false;
    if (frames > 0 && !firstAudio_.exchange(true)) firstAudioWake_.wake();
    if (static_cast<snd_pcm_uframes_t>(frames) < room) break;
  }
  drainedAt_ = Clock::now();
  return true;
}

// A device that is not a sound card can deliver faster than real time: the
// null PCM (how containers silence ALSA) gives zeros as fast as they are
// read, a file PCM its whole file. Such a device is paced to the monotonic
// clock: the file never holds more than the time since the device started,
// plus 0.1% of it, plus one period; what the device offers beyond that is
// left unread, and the recording goes on and stops as any other. A sound
// card never comes near the bound: it has captured no more than the time
// since it started, and the 0.1% covers its crystal running fast against
// the system's clock (cards are within about 0.01%).
snd_pcm_uframes_t AlsaCapture::allowance() const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - startedAt_);
  const std::uint64_t byClock =
      static_cast<std::uint64_t>(elapsed.count()) * format_.rate / 1000000;
  const std::uint64_t allowed = byClock + byClock / kClockTolerance + periodFrames_;
  return allowed > framesWritten_ ? static_cast<snd_pcm_uframes_t>(allowed - framesWritten_) : 0;
}

AlsaCapture::Clock::duration AlsaCapture::durationOf(snd_pcm_uframes_t frames) const {
  return std::chrono::microseconds(static_cast<std::int64_t>(frames) * 1000000 / format_.rate);
}

// An overrun (the thread fell behind by a whole buffer) or a system suspend
// loses the audio of that stretch. It is written as silence of the same
// length, so that the file's time stays the wall time: what the user said
// after it keeps its place instead of moving up into the gap. The monotonic
// clock leaves out the time the system slept: a suspend adds no hours of
// silence.
bool AlsaCapture::recover(int error) {
  if (error == -EPIPE || error == -ESTRPIPE) error = snd_pcm_prepare(pcm_.get());
  if (error == 0) error = snd_pcm_start(pcm_.get());
  if (error < 0) {
    // An unplugged device, or the server behind a plugin gone.
    interruption_.report("the microphone went away (" + oneLine(snd_strerror(error)) + ")");
    return false;
  }
  const Clock::time_point restarted = Clock::now();
  const auto lost = std::chrono::duration_cast<std::chrono::microseconds>(restarted - drainedAt_);
  drainedAt_ = restarted;
  const std::uint64_t frames = static_cast<std::uint64_t>(lost.count()) * format_.rate / 1000000;
  return writeSilence(std::min<std::uint64_t>(frames, allowance()));
}

// The device holds what it captured in the last moments before the stop:
// its delay says how much, except for the period it is still filling, which
// some plugins (the pulse one) leave out. Read that much, and that period,
// before closing; for no longer than kTailLimit.
void AlsaCapture::collectTail() {
  const Clock::time_point stoppedAt = Clock::now();
  snd_pcm_sframes_t inFlight = 0;
  if (snd_pcm_delay(pcm_.get(), &inFlight) < 0) inFlight = 0;
  inFlight = std::max({inFlight, snd_pcm_avail(pcm_.get()), snd_pcm_sframes_t{0}});
  inFlight += static_cast<snd_pcm_sframes_t>(periodFrames_);
  // A device ahead of the clock reports its whole buffer, ever refilled, as
  // in flight: what it holds beyond the clock's allowance at the stop was
  // not captured before it.
  inFlight = std::min(inFlight, static_cast<snd_pcm_sframes_t>(allowance()));
  const std::uint64_t target = framesRead_ + static_cast<std::uint64_t>(inFlight);
  const auto inFlightTime = std::chrono::microseconds(inFlight * 1000000 / format_.rate);
  const Clock::time_point giveUp =
      stoppedAt + std::min<Clock::duration>(kTailLimit, inFlightTime + kTailSlack);
  if (!readAvailable(false, target)) return;
  // Ahead of the clock, everything up to the stop is in already.
  while (framesRead_ < target && Clock::now() < giveUp && allowance() > 0) {
    waitForAudio(giveUp - Clock::now(), false);
    if (!readAvailable(false, target)) return;
  }
}

bool AlsaCapture::write(const void* samples, std::uint64_t frames) {
  if (writer_->write(samples, frames * format_.frameBytes())) {
    framesWritten_ += frames;
    return true;
  }
  interruption_.report(writer_->failure());
  return false;
}

bool AlsaCapture::writeSilence(std::uint64_t frames) {
  std::fill(block_.begin(), block_.end(), 0);
  while (frames > 0) {
    const std::uint64_t now = std::min<std::uint64_t>(frames, blockFrames_);
    if (!write(block_.data(), now)) return false;
    frames -= now;
  }
  return true;
}

}  // namespace platform
