#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/alsa/device.h"
#include "platform/audio/capture.h"
#include "platform/audio/capture_format.h"
#include "platform/audio/interruption.h"
#include "platform/audio/wav_writer.h"
#include "platform/platform.h"
#include "platform/posix/wakeup_pipe.h"

namespace platform {

// A capture from an ALSA device into a WAV file. A thread of its own
// sleeps until the device has filled a period (about 10 ms), reads it and
// writes it at once, so the file grows in valid steps of one period. The
// thread alone touches the device and the file until finish() joins it.
class AlsaCapture final : public Capture {
 public:
  // `name` is the device's, for the lines that name it.
  AlsaCapture(Pcm pcm, std::string name, const CaptureFormat& format, std::string path,
              InterruptionHandler onInterrupted);
  ~AlsaCapture() override;
  AlsaCapture(const AlsaCapture&) = delete;
  AlsaCapture& operator=(const AlsaCapture&) = delete;

  // Sets the device up for the file's format, starts it, creates the file,
  // starts the capture thread and returns true once the device's first
  // audio is in the file, within kStartGiveUp.
  bool start(std::string& error) override;

  // Has the thread read what the device captured up to now, joins it and
  // closes the file.
  void finish() override;

  // Read once finish() has joined the capture thread.
  const WavWriter* writer() const override { return writer_.get(); }

 private:
  using Clock = std::chrono::steady_clock;

  bool configure();
  bool preparePolling();
  bool waitForFirstAudio(std::string& error);
  void run();
  void waitForAudio(Clock::duration timeout, bool wakeOnStop);
  bool readAvailable(bool untilStop, std::uint64_t upTo = UINT64_MAX);
  snd_pcm_uframes_t allowance() const;
  Clock::duration durationOf(snd_pcm_uframes_t frames) const;
  bool recover(int error);
  void collectTail();
  bool write(const void* samples, std::uint64_t frames);
  bool writeSilence(std::uint64_t frames);

  Pcm pcm_;
  std::string name_;
  CaptureFormat format_;
  std::string path_;
  Interruption interruption_;
  std::unique_ptr<WavWriter> writer_;
  std::vector<std::int16_t> block_;  // one read: up to the device's whole buffer
  snd_pcm_uframes_t blockFrames_ = 0;
  snd_pcm_uframes_t periodFrames_ = 0;
  std::vector<pollfd> pollFds_;  // finish()'s wake-up first, then the device's
  int wake_ = -1;                // eventfd that finish() signals
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> firstAudio_ = false;  // the thread wrote the device's first frames
  std::atomic<bool> ended_ = false;       // the thread gave up before the stop
  WakeupPipe firstAudioWake_;             // not valid: the waiting start just ticks
  bool settingUp_ = false;                // main thread only: start() waits on the set-up
  std::thread thread_;
  std::uint64_t framesRead_ = 0;
  std::uint64_t framesWritten_ = 0;  // silence for lost stretches included
  Clock::time_point startedAt_;
  Clock::time_point drainedAt_;  // when the device last had nothing more for us
};

}  // namespace platform
