// A capture of a microphone through an AudioToolbox input queue
// into a WAV file: the queue fills our buffers on its own thread and hands
// each one to a callback, which writes it and gives it back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/audio/capture.h"
#include "platform/audio/capture_format.h"
#include "platform/audio/interruption.h"
#include "platform/audio/wav_writer.h"
#include "platform/macos/core_audio.h"
#include "platform/macos/device_watch.h"

namespace platform {

class AudioQueueCapture final : public Capture {
 public:
  // Records the device with `deviceUid`, pinned to it; the system's default
  // input when it is empty.
  AudioQueueCapture(const CaptureFormat& format, std::string path, std::string deviceUid,
                    InterruptionHandler onInterrupted);
  AudioQueueCapture(const AudioQueueCapture&) = delete;
  AudioQueueCapture& operator=(const AudioQueueCapture&) = delete;

  // Creates the file, then starts the queue and waits for its first
  // buffer: true once audio from the device is in the file.
  bool start(std::string& error) override;

  // Stops the queue synchronously, which hands over every buffer holding
  // audio captured up to the stop, then closes the file. Safe at any point
  // of start(), on the main thread: a queue still starting is stopped by
  // the thread that starts it.
  void finish() override;

  bool capturedOnlyZeros() const override;

 private:
  static void onBuffer(void* self, macos::AudioQueueRef queue, macos::AudioQueueBufferRef buffer,
                       const macos::AudioTimeStamp* startTime, macos::UInt32 packets,
                       const macos::AudioStreamPacketDescription* descriptions);
  static void onPropertyChanged(void* self, macos::AudioQueueRef queue,
                                macos::AudioQueuePropertyID property);

  bool openQueue();
  bool prepareQueue(macos::AudioQueueRef queue);
  bool pinDevice(macos::AudioQueueRef queue);
  std::string failure(const char* call, macos::OSStatus status) const;
  bool startQueue(macos::AudioQueueRef queue);
  bool awaitFirstAudio();
  void take(const void* samples, std::size_t bytes, const macos::AudioTimeStamp* startTime);
  void lose(const std::string& reason);
  void startWatchdog();
  void watchWhileQuiet();
  void endWatchdog();
  void closeFile();

  CaptureFormat format_;
  std::string path_;
  std::string deviceUid_;
  std::string openError_;               // why openQueue failed
  std::atomic<bool> stopping_ = false;  // our own stop: the queue ending is no interruption

  // The queue's thread, the listeners', the start's, the watchdog's and ours
  // share what follows.
  mutable std::mutex lock_;
  std::condition_variable audioArrived_;
  std::condition_variable watchdogWake_;
  Interruption interruption_;
  std::unique_ptr<macos::DeviceWatch>
      watch_;  // set by the starting thread, the queue not yet running
  std::thread watchdog_;
  bool watchdogDone_ = false;
  std::chrono::steady_clock::time_point lastAudio_;  // the last buffer's arrival
  std::string startFailure_;                         // the device lost before its first audio
  bool broken_ = false;             // the interruption is told: nothing more is written
  macos::UInt64 stopHostTime_ = 0;  // when the stop was asked for; 0 before, or without a clock
  std::unique_ptr<WavWriter> writer_;
  macos::AudioQueueRef queue_ = nullptr;  // set by the starting thread once created
  bool started_ = false;                  // AudioQueueStart returned before our stop
  bool flowing_ = false;                  // the first buffer has arrived
  bool closed_ = false;
};

}  // namespace platform
