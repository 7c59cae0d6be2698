// A capture of the default microphone through an AudioToolbox input queue
// into a WAV file: the queue fills our buffers on its own thread and hands
// each one to a callback, which writes it and gives it back.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/capture.h"
#include "platform/audio/capture_format.h"
#include "platform/audio/interruption.h"
#include "platform/audio/wav_writer.h"
#include "platform/macos/core_audio.h"

namespace platform {

class AudioQueueCapture final : public Capture {
 public:
  AudioQueueCapture(const CaptureFormat& format, std::string path,
                    InterruptionHandler onInterrupted);
  AudioQueueCapture(const AudioQueueCapture&) = delete;
  AudioQueueCapture& operator=(const AudioQueueCapture&) = delete;

  // Starts the queue, creates the file and waits briefly for the first
  // buffer, so that "started" means audio flows.
  bool start(std::string& error) override;

  // Stops the queue synchronously, which hands over every buffer holding
  // audio captured up to the stop, then closes the file.
  void finish() override;

 private:
  static void onBuffer(void* self, macos::AudioQueueRef queue, macos::AudioQueueBufferRef buffer,
                       const macos::AudioTimeStamp* startTime, macos::UInt32 packets,
                       const macos::AudioStreamPacketDescription* descriptions);
  static void onPropertyChanged(void* self, macos::AudioQueueRef queue,
                                macos::AudioQueuePropertyID property);

  bool openQueue();
  void take(const void* samples, std::size_t bytes);
  void report(const std::string& reason);
  bool stopQueue();

  CaptureFormat format_;
  std::string path_;
  macos::AudioQueueRef queue_ = nullptr;
  std::string openError_;               // why openQueue failed
  std::atomic<bool> stopping_ = false;  // our own stop: the queue ending is no interruption
  std::atomic<bool> flowing_ = false;   // the first buffer has arrived

  std::mutex lock_;  // the queue's thread, its listener's and ours share what follows
  Interruption interruption_;
  std::unique_ptr<WavWriter> writer_;  // null until created, and again once closed
  std::vector<char> early_;            // audio that came before the file existed
  bool closed_ = false;
};

}  // namespace platform
