// Stands in for AudioToolbox's input queue in the tests' Linux build of the
// macOS layer: a device paced by the clock delivers the tests' 440 Hz tone,
// 16 kHz mono 16-bit, into the buffers enqueued, each handed to the input
// callback with its timestamp once the clock has passed its end, on the
// queue's own thread. As documented for a synchronous AudioQueueStop, the
// stop hands over the buffer being filled with what it holds (the audio up
// to the stop) before it returns, and the queue's end is announced to the
// kAudioQueueProperty_IsRunning listener. As strict as the framework where
// the layer could go wrong: buffers come from the allocator as they are
// (not zeroed), and the queue's thread may hand over one more buffer just
// after AudioQueueStop has returned.
//   TAVRIK_STANDIN_NEWINPUT_STATUS   AudioQueueNewInput fails with this OSStatus
//   TAVRIK_STANDIN_NEWINPUT_DELAY_MS AudioQueueNewInput takes this long
//   TAVRIK_STANDIN_START_STATUS      AudioQueueStart fails with this OSStatus
//   TAVRIK_STANDIN_START_DELAY_MS    AudioQueueStart takes this long
//   TAVRIK_STANDIN_FIRST_AUDIO_MS    the device's first sample is captured
//                                    this long after AudioQueueStart began
//                                    (negative: before, so that full buffers
//                                    are handed over at once; default 0)
//   TAVRIK_STANDIN_FIRST_BUFFER_FILE where the moment the first buffer is
//                                    handed over is written: steady_clock's
//                                    nanoseconds (CLOCK_MONOTONIC)
//   TAVRIK_STANDIN_SILENT=1          the device never delivers a buffer
//   TAVRIK_STANDIN_ZEROS=1           the device delivers exact zeros (what
//                                    macOS gives a process it denies input)
//   TAVRIK_STANDIN_ONE_AT_FRAME      with ZEROS: this frame alone is 1
//   TAVRIK_STANDIN_STOPS_AFTER_MS    the queue stops running by itself then
//                                    (its device went away)
//   TAVRIK_STANDIN_ENQUEUE_FAILS_AFTER_MS  AudioQueueEnqueueBuffer fails
//                                    from then on (kAudioQueueErr_InvalidDevice)
//   TAVRIK_STANDIN_MARKER_AT_MS      the tone is silent for 100 ms from then
//                                    on (device time from the start)
//   TAVRIK_STANDIN_MARKER_FILE       where the marker's end is written once
//                                    the queue starts: steady_clock's
//                                    nanoseconds (CLOCK_MONOTONIC)
//   TAVRIK_STANDIN_UNPLUGGED_AFTER_MS  the queue's device is unplugged then:
//                                    the queue hands over nothing more and
//                                    keeps running (IsRunning unchanged)
//   TAVRIK_STANDIN_UNANNOUNCED=1     with UNPLUGGED: Core Audio tells no
//                                    listener (a notification never sent)
//   TAVRIK_STANDIN_DEFAULT_CHANGES_AFTER_MS  the default input becomes the
//                                    other microphone then; a queue on the
//                                    default input follows it (its tone)
//   TAVRIK_STANDIN_QUIET_AT_MS       the queue hands over nothing from then
//   TAVRIK_STANDIN_QUIET_MS          for this long, the device alive; then
//                                    every buffer captured meanwhile
//   TAVRIK_STANDIN_FAULT_FILE        where the moment of the unplugging or
//                                    the change is written (as the marker)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/macos/core_audio.h"
#include "tests/support/macos/standin.h"
#include "tests/support/macos/standin_devices.h"

using namespace platform::macos;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRate = 16000;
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
  bool handedAtStop = false;  // the buffer being filled at the stop went out
  bool deviceStarted = false;
  Clock::time_point started;  // the device's first frame

  // Test controls, read at creation.
  const bool silent = standin::setting("TAVRIK_STANDIN_SILENT", 0) != 0;
  const long stopsAfterMs = standin::setting("TAVRIK_STANDIN_STOPS_AFTER_MS", -1);
  const long enqueueFailsAfterMs = standin::setting("TAVRIK_STANDIN_ENQUEUE_FAILS_AFTER_MS", -1);
  const long markerAtMs = standin::setting("TAVRIK_STANDIN_MARKER_AT_MS", -1);
  const long firstAudioMs = standin::setting("TAVRIK_STANDIN_FIRST_AUDIO_MS", 0);
  double toneHz = standin::deviceWithId(standin::kDefaultInput)->toneHz;  // the device's
  const long unpluggedAfterMs = standin::setting("TAVRIK_STANDIN_UNPLUGGED_AFTER_MS", -1);
  const bool unannounced = standin::setting("TAVRIK_STANDIN_UNANNOUNCED", 0) != 0;
  const long defaultChangesAfterMs =
      standin::setting("TAVRIK_STANDIN_DEFAULT_CHANGES_AFTER_MS", -1);
  const long quietAtMs = standin::setting("TAVRIK_STANDIN_QUIET_AT_MS", -1);
  const long quietMs = standin::setting("TAVRIK_STANDIN_QUIET_MS", 0);
  AudioObjectID device = standin::kDefaultInput;
  bool pinned = false;          // set by AudioQueueSetProperty before the start
  bool unplugged = false;       // the device's thread's, under the lock
  bool defaultChanged = false;  // the same
  const bool zeros = standin::setting("TAVRIK_STANDIN_ZEROS", 0) != 0;
  const long oneAtFrame = standin::setting("TAVRIK_STANDIN_ONE_AT_FRAME", -1);
  bool firstHanded = false;  // set by the device's thread under the lock

  std::int16_t sample(std::uint64_t frame) const {
    if (zeros) return static_cast<long>(frame) == oneAtFrame ? 1 : 0;
    const double ms = static_cast<double>(frame) * 1000 / kRate;
    if (markerAtMs >= 0 && ms >= markerAtMs && ms < markerAtMs + 100) return 0;
    // A queue on the default input records the new default once it changes.
    const bool followed = !pinned && defaultChangesAfterMs >= 0 && ms >= defaultChangesAfterMs;
    const double hz = followed ? standin::deviceWithId(standin::kOtherInput)->toneHz : toneHz;
    return static_cast<std::int16_t>(
        std::lround(kAmplitude * std::sin(2 * M_PI * hz * static_cast<double>(frame) / kRate)));
  }

  // Device time `ms` after its first frame, on the clock.
  Clock::time_point at(long ms) const { return started + std::chrono::milliseconds(ms); }

  Clock::time_point nextFault() const {
    Clock::time_point next = started + std::chrono::hours(24);
    if (unpluggedAfterMs >= 0 && !unplugged) next = std::min(next, at(unpluggedAfterMs));
    if (defaultChangesAfterMs >= 0 && !defaultChanged) {
      next = std::min(next, at(defaultChangesAfterMs));
    }
    return next;
  }

  // The faults whose moment has come, Core Audio told outside the lock.
  void faultsDue(std::unique_lock<std::mutex>& hold) {
    const Clock::time_point now = Clock::now();
    const bool unplugNow = unpluggedAfterMs >= 0 && !unplugged && now >= at(unpluggedAfterMs);
    const bool changeNow =
        defaultChangesAfterMs >= 0 && !defaultChanged && now >= at(defaultChangesAfterMs);
    if (!unplugNow && !changeNow) return;
    unplugged = unplugged || unplugNow;
    defaultChanged = defaultChanged || changeNow;
    hold.unlock();
    if (const std::string file = standin::text("TAVRIK_STANDIN_FAULT_FILE"); !file.empty()) {
      std::ofstream(file) << std::chrono::nanoseconds(now.time_since_epoch()).count();
    }
    if (unplugNow) standin_unplugDevice(device, !unannounced);
    if (changeNow) standin_changeDefaultInput(standin::kOtherInput);
    hold.lock();
  }

  // When a buffer full at `full` is handed over: later, while the queue is
  // quiet.
  Clock::time_point handedAt(Clock::time_point full) const {
    if (quietAtMs < 0 || full < at(quietAtMs) || full >= at(quietAtMs + quietMs)) return full;
    return at(quietAtMs + quietMs);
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
    const bool isFirst = !firstHanded;
    if (isFirst) {
      if (const std::string file = standin::text("TAVRIK_STANDIN_FIRST_BUFFER_FILE");
          !file.empty()) {
        std::ofstream(file) << std::chrono::nanoseconds(Clock::now().time_since_epoch()).count();
      }
    }
    callback(userData, this, &buffer, &stamp, 0, nullptr);
    if (isFirst) {
      const std::lock_guard<std::mutex> hold(lock);
      firstHanded = true;
      changed.notify_all();
    }
  }

  // Frames the device has captured by `now`.
  std::uint64_t capturedBy(Clock::time_point now) const {
    if (now <= started) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration<double>(now - started).count() * kRate);
  }

  // Once the stop has returned, the queue's thread may still be on its way
  // with one more buffer: handed over a moment later, full of audio from
  // after the stop, which the layer must not write.
  void handOneMoreAfterStop(std::uint64_t next) {
    AudioQueueBuffer* late = nullptr;
    {
      const std::lock_guard<std::mutex> hold(lock);
      if (queued.empty() || silent) return;
      late = queued.front();
      queued.pop_front();
    }
    const std::uint64_t capacity = late->mAudioDataBytesCapacity / sizeof(std::int16_t);
    fill(*late, next, capacity);
    hand(*late, next);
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
      changed.wait_until(hold, nextFault(),
                         [this] { return stopAsked || (!queued.empty() && !silent); });
      faultsDue(hold);
      if (unplugged) break;
      if (stopAsked && (queued.empty() || silent)) break;
      if (queued.empty() || silent) continue;
      AudioQueueBuffer& buffer = *queued.front();
      const std::uint64_t capacity = buffer.mAudioDataBytesCapacity / sizeof(std::int16_t);
      const Clock::time_point full =
          started + framesToDuration(static_cast<double>(next + capacity));
      const Clock::time_point lost = stopsAfterMs >= 0
                                         ? started + std::chrono::milliseconds(stopsAfterMs)
                                         : started + std::chrono::hours(24);
      const Clock::time_point handAt = handedAt(full);
      changed.wait_until(hold, std::min({handAt, lost, nextFault()}), [this] { return stopAsked; });
      const Clock::time_point now = Clock::now();
      if (!stopAsked && now >= lost) {
        handedAtStop = true;  // nothing to hand over at a stop from now on
        changed.notify_all();
        hold.unlock();
        announceEnd();  // the device went away: nothing more, not even this buffer
        return;
      }
      faultsDue(hold);
      if (unplugged) break;
      if (!stopAsked && now < handAt) continue;  // woken by a fault: the buffer is not due
      std::uint64_t frames = capacity;
      if (stopAsked && now < full) {
        const std::uint64_t captured = capturedBy(now);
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
    if (unplugged) {
      // Quiet, and still running, until the stop: nothing to hand over then.
      changed.wait(hold, [this] { return stopAsked; });
      handedAtStop = true;
      changed.notify_all();
      hold.unlock();
      announceEnd();
      return;
    }
    handedAtStop = true;
    changed.notify_all();
    hold.unlock();
    announceEnd();
    handOneMoreAfterStop(next);
  }
};

extern "C" {

OSStatus AudioQueueNewInput(const AudioStreamBasicDescription* format,
                            AudioQueueInputCallback callback, void* userData, CFRunLoopRef runLoop,
                            CFStringRef /*runLoopMode*/, UInt32 flags, AudioQueueRef* queue) {
  standin::delay("TAVRIK_STANDIN_NEWINPUT_DELAY_MS");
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
  // Not zeroed, as the framework's are not: whatever the allocator had.
  void* data = std::malloc(bytes);
  if (data == nullptr) return kParamErr;
  std::memset(data, 0x5A, bytes);
  *buffer = new AudioQueueBuffer{bytes, data, 0, nullptr, 0, nullptr, 0};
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

// The device a queue records is chosen by its UID before it starts; a UID
// that names no input device (or one just unplugged) is refused.
OSStatus AudioQueueSetProperty(AudioQueueRef queue, AudioQueuePropertyID property, const void* data,
                               UInt32 size) {
  if (queue == nullptr || data == nullptr) return kParamErr;
  if (property != kAudioQueueProperty_CurrentDevice) return kInvalidProperty;
  if (size != sizeof(CFStringRef)) return kInvalidPropertySize;
  const CFStringRef uid = *static_cast<const CFStringRef*>(data);
  if (uid == nullptr) return kParamErr;
  const std::lock_guard<std::mutex> hold(queue->lock);
  if (queue->deviceStarted) return kInvalidRunState;
  const standin::Device* device = standin::deviceWithUid(uid->text);
  if (device == nullptr || device->inputChannels == 0 ||
      uid->text == standin::text("TAVRIK_STANDIN_VANISHING_UID")) {
    return kAudioQueueErr_InvalidDevice;
  }
  queue->toneHz = device->toneHz;
  queue->device = device->id;
  queue->pinned = true;
  return 0;
}

OSStatus AudioQueueStart(AudioQueueRef queue, const AudioTimeStamp* startTime) {
  if (queue == nullptr || startTime != nullptr) return kParamErr;
  const Clock::time_point asked = Clock::now();
  standin::delay("TAVRIK_STANDIN_START_DELAY_MS");
  if (const long status = standin::setting("TAVRIK_STANDIN_START_STATUS", 0); status != 0) {
    return static_cast<OSStatus>(status);
  }
  {
    const std::lock_guard<std::mutex> hold(queue->lock);
    if (queue->running || queue->deviceStarted || queue->stopAsked) return kInvalidRunState;
    queue->running = true;
    queue->deviceStarted = true;
    queue->started = asked + std::chrono::milliseconds(queue->firstAudioMs);
  }
  if (queue->markerAtMs >= 0) {
    std::ofstream(standin::text("TAVRIK_STANDIN_MARKER_FILE"))
        << std::chrono::nanoseconds(
               (queue->started + std::chrono::milliseconds(queue->markerAtMs + 100))
                   .time_since_epoch())
               .count();
  }
  std::thread([queue] { queue->run(); }).detach();  // the queue lives until the process exits
  // Audio captured before the start is handed over at once, on the queue's
  // thread, before AudioQueueStart returns.
  if (queue->firstAudioMs < 0) {
    std::unique_lock<std::mutex> hold(queue->lock);
    queue->changed.wait(hold, [queue] { return queue->firstHanded || queue->stopAsked; });
  }
  if (queue->listener != nullptr)
    queue->listener(queue->listenerData, queue, kAudioQueueProperty_IsRunning);
  return 0;
}

OSStatus AudioQueueStop(AudioQueueRef queue, Boolean immediate) {
  if (queue == nullptr) return kParamErr;
  if (!immediate) standin::refuse("an asynchronous stop: the layer stops synchronously");
  std::unique_lock<std::mutex> hold(queue->lock);
  queue->stopAsked = true;
  queue->changed.notify_all();
  // Returns once the buffer at the stop is handed over (never called from
  // the callback here).
  if (queue->deviceStarted) queue->changed.wait(hold, [queue] { return queue->handedAtStop; });
  return 0;
}
}
