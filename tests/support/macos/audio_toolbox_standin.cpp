// Stands in for AudioToolbox's input queue in the tests' Linux build of the
// macOS layer: a device paced by the clock delivers the tests' 440 Hz tone,
// 16 kHz mono 16-bit, into the buffers enqueued, each handed to the input
// callback with its timestamp once the clock has passed its end, on the
// queue's own thread. As documented for a synchronous AudioQueueStop, the
// stop hands over the buffer being filled with what it holds (the audio up
// to the stop) before it returns, and the queue's end is announced to the
// kAudioQueueProperty_IsRunning listener.
//   TAVRIK_STANDIN_NEWINPUT_STATUS   AudioQueueNewInput fails with this OSStatus
//   TAVRIK_STANDIN_START_STATUS      AudioQueueStart fails with this OSStatus
//   TAVRIK_STANDIN_SILENT=1          the device never delivers a buffer
//   TAVRIK_STANDIN_STOPS_AFTER_MS    the queue stops running by itself then
//                                    (its device went away)
//   TAVRIK_STANDIN_ENQUEUE_FAILS_AFTER_MS  AudioQueueEnqueueBuffer fails
//                                    from then on (kAudioQueueErr_InvalidDevice)
//   TAVRIK_STANDIN_MARKER_AT_MS      the tone is silent for 100 ms from then
//                                    on (device time from the start)
//   TAVRIK_STANDIN_MARKER_FILE       where the marker's end is written once
//                                    the queue starts: steady_clock's
//                                    nanoseconds (CLOCK_MONOTONIC)
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/macos/core_audio.h"
#include "tests/support/macos/standin.h"

using namespace platform::macos;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRate = 16000;
constexpr double kToneHz = 440;
constexpr double kAmplitude = 10000;
constexpr OSStatus kParamErr = -50;
constexpr OSStatus kInvalidRunState = -66678;
constexpr OSStatus kInvalidProperty = -66684;
constexpr OSStatus kInvalidPropertySize = -66683;

Clock::duration framesToDuration(double frames) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frames / kRate));
}

}  // namespace

struct platform::macos::OpaqueAudioQueue {
  AudioQueueInputCallback callback = nullptr;
  void* userData = nullptr;
  AudioQueuePropertyListenerProc listener = nullptr;
  void* listenerData = nullptr;

  std::mutex lock;
  std::condition_variable changed;
  std::deque<AudioQueueBuffer*> queued;
  bool running = false;
  bool stopAsked = false;
  Clock::time_point started;
  std::thread device;

  // Test controls, read at creation.
  const bool silent = standin::setting("TAVRIK_STANDIN_SILENT", 0) != 0;
  const long stopsAfterMs = standin::setting("TAVRIK_STANDIN_STOPS_AFTER_MS", -1);
  const long enqueueFailsAfterMs = standin::setting("TAVRIK_STANDIN_ENQUEUE_FAILS_AFTER_MS", -1);
  const long markerAtMs = standin::setting("TAVRIK_STANDIN_MARKER_AT_MS", -1);

  std::int16_t sample(std::uint64_t frame) const {
    const double ms = static_cast<double>(frame) * 1000 / kRate;
    if (markerAtMs >= 0 && ms >= markerAtMs && ms < markerAtMs + 100) return 0;
    return static_cast<std::int16_t>(std::lround(
        kAmplitude * std::sin(2 * M_PI * kToneHz * static_cast<double>(frame) / kRate)));
  }

  void fill(AudioQueueBuffer& buffer, std::uint64_t first, std::uint64_t frames) const {
    auto* samples = static_cast<std::int16_t*>(buffer.mAudioData);
    for (std::uint64_t i = 0; i < frames; ++i) samples[i] = sample(first + i);
    buffer.mAudioDataByteSize = static_cast<UInt32>(frames * sizeof(std::int16_t));
  }

  void hand(AudioQueueBuffer& buffer, std::uint64_t first) {
    AudioTimeStamp stamp{};
    stamp.mSampleTime = static_cast<Float64>(first);
    stamp.mHostTime = static_cast<UInt64>(
        std::chrono::nanoseconds(started.time_since_epoch() + framesToDuration(first)).count());
    stamp.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    callback(userData, this, &buffer, &stamp, 0, nullptr);
  }

  void announceEnd() {
    {
      const std::lock_guard<std::mutex> hold(lock);
      running = false;
    }
    if (listener != nullptr) listener(listenerData, this, kAudioQueueProperty_IsRunning);
  }

  // The device's thread: one buffer at a time, each handed over once the
  // clock has passed its last frame.
  void run() {
    std::uint64_t next = 0;
    std::unique_lock<std::mutex> hold(lock);
    while (true) {
      changed.wait(hold, [this] { return stopAsked || (!queued.empty() && !silent); });
      if (stopAsked && (queued.empty() || silent)) break;
      AudioQueueBuffer& buffer = *queued.front();
      const std::uint64_t capacity = buffer.mAudioDataBytesCapacity / sizeof(std::int16_t);
      const Clock::time_point full =
          started + framesToDuration(static_cast<double>(next + capacity));
      const Clock::time_point lost = stopsAfterMs >= 0
                                         ? started + std::chrono::milliseconds(stopsAfterMs)
                                         : started + std::chrono::hours(24);
      changed.wait_until(hold, std::min(full, lost), [this] { return stopAsked; });
      const Clock::time_point now = Clock::now();
      if (!stopAsked && now >= lost) {
        hold.unlock();
        announceEnd();  // the device went away: nothing more, not even this buffer
        return;
      }
      std::uint64_t frames = capacity;
      if (stopAsked && now < full) {
        const auto captured = static_cast<std::uint64_t>(
            std::chrono::duration<double>(now - started).count() * kRate);
        frames = captured > next ? std::min(captured - next, capacity) : 0;
      }
      queued.pop_front();
      hold.unlock();
      fill(buffer, next, frames);
      if (frames > 0) hand(buffer, next);
      next += frames;
      hold.lock();
      if (stopAsked && frames < capacity) break;  // the buffer at the stop: the last one
    }
    hold.unlock();
    announceEnd();
  }
};

extern "C" {

OSStatus AudioQueueNewInput(const AudioStreamBasicDescription* format,
                            AudioQueueInputCallback callback, void* userData, CFRunLoopRef runLoop,
                            CFStringRef /*runLoopMode*/, UInt32 flags, AudioQueueRef* queue) {
  if (const long status = standin::setting("TAVRIK_STANDIN_NEWINPUT_STATUS", 0); status != 0) {
    return static_cast<OSStatus>(status);
  }
  // The device here delivers 16 kHz mono 16-bit integers and nothing else.
  if (format == nullptr || callback == nullptr || queue == nullptr || runLoop != nullptr ||
      flags != 0 || format->mSampleRate != kRate || format->mFormatID != kAudioFormatLinearPCM ||
      format->mFormatFlags != (kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked) ||
      format->mChannelsPerFrame != 1 || format->mBitsPerChannel != 16 ||
      format->mBytesPerFrame != 2 || format->mBytesPerPacket != 2 ||
      format->mFramesPerPacket != 1) {
    return kParamErr;
  }
  auto* created = new OpaqueAudioQueue;  // the layer keeps its queue until it exits
  created->callback = callback;
  created->userData = userData;
  *queue = created;
  return 0;
}

OSStatus AudioQueueAllocateBuffer(AudioQueueRef queue, UInt32 bytes, AudioQueueBufferRef* buffer) {
  if (queue == nullptr || buffer == nullptr || bytes == 0 || bytes % 2 != 0) return kParamErr;
  *buffer = new AudioQueueBuffer{bytes, std::calloc(bytes, 1), 0, nullptr, 0, nullptr, 0};
  return 0;
}

OSStatus AudioQueueEnqueueBuffer(AudioQueueRef queue, AudioQueueBufferRef buffer,
                                 UInt32 descriptions, const AudioStreamPacketDescription*) {
  if (queue == nullptr || buffer == nullptr || descriptions != 0) return kParamErr;
  const std::lock_guard<std::mutex> hold(queue->lock);
  if (queue->running && queue->enqueueFailsAfterMs >= 0 &&
      Clock::now() - queue->started >= std::chrono::milliseconds(queue->enqueueFailsAfterMs)) {
    return kAudioQueueErr_InvalidDevice;
  }
  if (queue->stopAsked) return kInvalidRunState;
  queue->queued.push_back(buffer);
  queue->changed.notify_all();
  return 0;
}

OSStatus AudioQueueAddPropertyListener(AudioQueueRef queue, AudioQueuePropertyID property,
                                       AudioQueuePropertyListenerProc listener, void* userData) {
  if (queue == nullptr || listener == nullptr) return kParamErr;
  if (property != kAudioQueueProperty_IsRunning) return kInvalidProperty;
  queue->listener = listener;
  queue->listenerData = userData;
  return 0;
}

OSStatus AudioQueueGetProperty(AudioQueueRef queue, AudioQueuePropertyID property, void* data,
                               UInt32* size) {
  if (queue == nullptr || data == nullptr || size == nullptr) return kParamErr;
  if (property != kAudioQueueProperty_IsRunning) return kInvalidProperty;
  if (*size < sizeof(UInt32)) return kInvalidPropertySize;
  const std::lock_guard<std::mutex> hold(queue->lock);
  *static_cast<UInt32*>(data) = queue->running ? 1 : 0;
  *size = sizeof(UInt32);
  return 0;
}

OSStatus AudioQueueStart(AudioQueueRef queue, const AudioTimeStamp* startTime) {
  if (queue == nullptr || startTime != nullptr) return kParamErr;
  if (const long status = standin::setting("TAVRIK_STANDIN_START_STATUS", 0); status != 0) {
    return static_cast<OSStatus>(status);
  }
  {
    const std::lock_guard<std::mutex> hold(queue->lock);
    if (queue->running || queue->device.joinable()) return kInvalidRunState;
    queue->running = true;
    queue->started = Clock::now();
  }
  if (queue->markerAtMs >= 0) {
    std::ofstream(standin::text("TAVRIK_STANDIN_MARKER_FILE"))
        << std::chrono::nanoseconds(
               (queue->started + std::chrono::milliseconds(queue->markerAtMs + 100))
                   .time_since_epoch())
               .count();
  }
  queue->device = std::thread([queue] { queue->run(); });
  if (queue->listener != nullptr)
    queue->listener(queue->listenerData, queue, kAudioQueueProperty_IsRunning);
  return 0;
}

OSStatus AudioQueueStop(AudioQueueRef queue, Boolean immediate) {
  if (queue == nullptr) return kParamErr;
  if (!immediate) standin::refuse("an asynchronous stop: the layer stops synchronously");
  {
    const std::lock_guard<std::mutex> hold(queue->lock);
    queue->stopAsked = true;
    queue->changed.notify_all();
  }
  if (queue->device.joinable() && queue->device.get_id() != std::this_thread::get_id()) {
    queue->device.join();
  }
  return 0;
}
}
