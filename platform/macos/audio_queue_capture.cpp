#include "platform/macos/audio_queue_capture.h"

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/macos/devices.h"
#include "platform/macos/frameworks.h"
#include "platform/startup/startup_wait.h"

namespace platform {

namespace {

using macos::OSStatus;
using macos::UInt32;

// Each buffer holds this much audio: the queue hands over a buffer once
// it is full, so this is how late audio reaches the file while recording.
constexpr std::uint64_t kBufferUs = 20000;

// Buffers the queue may fill while the callback is busy: half a second.
constexpr int kBufferCount = 25;

// A synchronous stop returns once the queue has handed over its last
// buffers; one that does not within this bound is left to itself, and the
// file kept as the last write left it (valid: the header follows every
// write).
constexpr std::chrono::milliseconds kStopBound{2000};

// A queue that has handed over nothing for kQuiet (five buffers' worth) is
// asked whether its device is still there, every kLook; one whose device
// is alive has only paused (a loaded machine, a driver that stalls): its
// buffers come when it resumes, and nothing is said.
constexpr std::chrono::milliseconds kQuiet{100};
constexpr std::chrono::milliseconds kLook{100};

// How long finish() waits for the watchdog, which may be asking Core Audio.
constexpr std::chrono::milliseconds kWatchdogBound{500};

const macos::AudioToolboxFunctions& toolbox() { return macos::audioToolbox().functions; }

std::string meaning(OSStatus status) {
  switch (status) {
    case macos::kAudioQueueErr_InvalidDevice: return " (no audio input device was found)";
    case macos::kAudioQueueErr_Permissions: return " (macOS refused access to the microphone)";
    case macos::kAudioQueueErr_CannotStart: return " (the audio queue cannot start)";
    default: return "";
  }
}

std::string noAudioText() {
  return "the microphone delivered no audio within " + startGiveUpText();
}

macos::AudioStreamBasicDescription describe(const CaptureFormat& format) {
  macos::AudioStreamBasicDescription description{};
  const auto frameBytes = static_cast<UInt32>(format.frameBytes());
  description.mSampleRate = format.rate;
  description.mFormatID = macos::kAudioFormatLinearPCM;
  // Native-endian (little on both Macs) signed 16-bit samples, no padding.
  description.mFormatFlags =
      macos::kAudioFormatFlagIsSignedInteger | macos::kAudioFormatFlagIsPacked;
  description.mBytesPerPacket = frameBytes;
  description.mFramesPerPacket = 1;
  description.mBytesPerFrame = frameBytes;
  description.mChannelsPerFrame = format.channels;
  description.mBitsPerChannel = 16;
  return description;
}

// Stops the queue and runs `then` once AudioQueueStop has returned; true
// when that was within kStopBound. Synchronous: the queue hands over the
// buffers that hold audio, the one it was filling included, before
// AudioQueueStop returns.
bool stopQueue(macos::AudioQueueRef queue, const std::function<void()>& then) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([queue, stopped, then] {
      (void)toolbox().AudioQueueStop(queue, true);  // a failure leaves the file as it is
      then();
      *stopped = true;
    }).detach();
  } catch (const std::system_error&) {
    (void)toolbox().AudioQueueStop(queue, true);  // no thread to be had: unbounded
    then();
    return true;
  }
  const auto giveUp = std::chrono::steady_clock::now() + kStopBound;
  while (!stopped->load() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return stopped->load();
}

}  // namespace

AudioQueueCapture::AudioQueueCapture(const CaptureFormat& format, std::string path,
                                     std::string deviceUid, InterruptionHandler onInterrupted)
    : format_(format),
      path_(std::move(path)),
      deviceUid_(std::move(deviceUid)),
      interruption_(onInterrupted) {}

std::string AudioQueueCapture::failure(const char* call, OSStatus status) const {
  const std::string device =
      deviceUid_.empty() ? "the default microphone" : "the microphone \"" + deviceUid_ + "\"";
  return "cannot record from " + device + ": " + call + " failed with OSStatus " +
         std::to_string(status) + meaning(status);
}

bool AudioQueueCapture::start(std::string& error) {
  (void)macos::hostClock();  // opened now, not by the stop under our lock
  // The file first, header only: a stop at any moment from here on finds
  // it, and no audio waits for it.
  std::unique_ptr<WavWriter> writer = WavWriter::create(path_, format_, error);
  if (writer == nullptr) return false;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    writer_ = std::move(writer);
  }
  // The audio service's calls can hang as a sound server can, and a device
  // may take seconds to wake (a Bluetooth headset switching profile):
  // waited for in bounded time on a thread of their own, a stop heard
  // after the start-up patience.
  const std::optional<bool> opened =
      runBounded([this] { return openQueue() && awaitFirstAudio(); });
  if (opened && *opened) {
    startWatchdog();
    return true;
  }
  bool started = false;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    started = started_;
  }
  if (opened) {
    error = openError_;
  } else if (started) {
    error = noAudioText();
  } else {
    error = "the macOS audio service did not answer within " + startGiveUpText();
  }
  closeFile();
  return false;
}

// Runs on runBounded's thread. The queue is published under the lock as
// soon as it exists, and started only while no stop has come; a stop that
// comes while AudioQueueStart runs is carried out here once it returns.
bool AudioQueueCapture::openQueue() {
  // The device the queue will record, to be watched: one that goes away
  // may leave the queue running, but silent, or following the new default.
  const macos::AudioObjectID device =
      deviceUid_.empty() ? macos::defaultInputDevice() : macos::inputDeviceWithUid(deviceUid_);
  auto watch = std::make_unique<macos::DeviceWatch>(device, deviceUid_.empty(),
                                                    [this](const std::string& why) { lose(why); });
  const macos::AudioStreamBasicDescription description = describe(format_);
  macos::AudioQueueRef queue = nullptr;
  const OSStatus status =
      toolbox().AudioQueueNewInput(&description, onBuffer, this, nullptr, nullptr, 0, &queue);
  if (status != 0) {
    openError_ = failure("AudioQueueNewInput", status);
    return false;
  }
  {
    const std::lock_guard<std::mutex> hold(lock_);
    queue_ = queue;
    watch_ = std::move(watch);
  }
  if (!pinDevice(queue) || !prepareQueue(queue)) return false;
  watch_->begin();  // before the start: a device lost as it starts is heard
  return startQueue(queue);
}

// A chosen device is the queue's before it starts, by its UID: the queue
// then records that device alone, and never follows the default input.
bool AudioQueueCapture::pinDevice(macos::AudioQueueRef queue) {
  if (deviceUid_.empty()) return true;
  const macos::HardwareFunctions& strings = macos::hardware().functions;
  macos::CFStringRef uid =
      strings.CFStringCreateWithCString(nullptr, deviceUid_.c_str(), macos::kCFStringEncodingUTF8);
  if (uid == nullptr) {
    openError_ = "the microphone \"" + deviceUid_ + "\" does not exist (not a UTF-8 UID)";
    return false;
  }
  const OSStatus status = toolbox().AudioQueueSetProperty(
      queue, macos::kAudioQueueProperty_CurrentDevice, &uid, sizeof uid);
  strings.CFRelease(uid);  // the queue keeps its own reference
  if (status == macos::kAudioQueueErr_InvalidDevice) {
    // Listed a moment ago, gone now (unplugged in between).
    openError_ = "the microphone \"" + deviceUid_ + "\" does not exist (AudioQueueSetProperty " +
                 "failed with OSStatus " + std::to_string(status) + ")";
    return false;
  }
  if (status != 0) {
    openError_ = failure("AudioQueueSetProperty(kAudioQueueProperty_CurrentDevice)", status);
    return false;
  }
  return true;
}

bool AudioQueueCapture::prepareQueue(macos::AudioQueueRef queue) {
  const auto bufferBytes = static_cast<UInt32>(format_.bytesFor(kBufferUs));
  for (int i = 0; i < kBufferCount; ++i) {
    macos::AudioQueueBufferRef buffer = nullptr;
    OSStatus status = toolbox().AudioQueueAllocateBuffer(queue, bufferBytes, &buffer);
    if (status != 0) {
      openError_ = failure("AudioQueueAllocateBuffer", status);
      return false;
    }
    status = toolbox().AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
    if (status != 0) {
      openError_ = failure("AudioQueueEnqueueBuffer", status);
      return false;
    }
  }
  const OSStatus status = toolbox().AudioQueueAddPropertyListener(
      queue, macos::kAudioQueueProperty_IsRunning, onPropertyChanged, this);
  if (status != 0) {
    openError_ = failure("AudioQueueAddPropertyListener", status);
    return false;
  }
  return true;
}

bool AudioQueueCapture::startQueue(macos::AudioQueueRef queue) {
  if (stopping_) return false;  // stopped while preparing: never started
  const OSStatus status = toolbox().AudioQueueStart(queue, nullptr);
  if (status != 0) {
    openError_ = failure("AudioQueueStart", status);
    return false;
  }
  bool stoppedMeanwhile = false;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stoppedMeanwhile = stopping_;
    started_ = !stoppedMeanwhile;
  }
  if (!stoppedMeanwhile) return true;
  (void)stopQueue(queue, [] {});  // the stop came while it started: undone, the file closed already
  return false;
}

// Recording has started once the device's first audio is in the file, as
// on the other systems: a device that wakes slowly is waited for (within
// start-up's bounds), and its first buffer is the file's first.
bool AudioQueueCapture::awaitFirstAudio() {
  std::unique_lock<std::mutex> hold(lock_);
  audioArrived_.wait_for(hold, kStartGiveUp,
                         [this] { return flowing_ || closed_ || !startFailure_.empty(); });
  if (!flowing_) openError_ = startFailure_.empty() ? noAudioText() : startFailure_;
  return flowing_;
}

// The queue's thread: writes the buffer and gives it back for more.
void AudioQueueCapture::onBuffer(void* self, macos::AudioQueueRef queue,
                                 macos::AudioQueueBufferRef buffer,
                                 const macos::AudioTimeStamp* startTime, UInt32 /*packets*/,
                                 const macos::AudioStreamPacketDescription* /*descriptions*/) {
  auto& capture = *static_cast<AudioQueueCapture*>(self);
  capture.take(buffer->mAudioData, buffer->mAudioDataByteSize, startTime);
  if (capture.stopping_) return;  // the stop hands over what is left; nothing more is wanted
  const OSStatus status = toolbox().AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
  if (status != 0) {
    capture.lose(
        "the audio queue takes no more buffers (AudioQueueEnqueueBuffer failed with "
        "OSStatus " +
        std::to_string(status) + ")");
  }
}

// The queue stops running by itself when its device goes away, or when
// macOS takes the input from us; its end at our own stop is no news.
void AudioQueueCapture::onPropertyChanged(void* self, macos::AudioQueueRef queue,
                                          macos::AudioQueuePropertyID property) {
  auto& capture = *static_cast<AudioQueueCapture*>(self);
  if (property != macos::kAudioQueueProperty_IsRunning || capture.stopping_) return;
  UInt32 running = 1;
  UInt32 size = sizeof running;
  if (toolbox().AudioQueueGetProperty(queue, property, &running, &size) != 0 || running != 0) {
    return;
  }
  capture.lose("the microphone stopped delivering audio (the audio queue stopped running)");
}

// Dropped: a buffer whose first sample was captured after the stop was
// asked for (the queue's thread may still be on its way with one as the
// stop returns, before the file is closed), one handed over after the file
// was closed, and one after the interruption was told (a queue that
// follows the new default input records another microphone).
void AudioQueueCapture::take(const void* samples, std::size_t bytes,
                             const macos::AudioTimeStamp* startTime) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (closed_ || broken_ || !startFailure_.empty() || bytes == 0) return;
  if (stopHostTime_ != 0 && startTime != nullptr &&
      (startTime->mFlags & macos::kAudioTimeStampHostTimeValid) != 0 &&
      startTime->mHostTime >= stopHostTime_) {
    return;
  }
  lastAudio_ = std::chrono::steady_clock::now();
  if (!writer_->write(samples, bytes)) {
    broken_ = true;
    interruption_.report(writer_->failure());
  }
  if (!flowing_) {
    flowing_ = true;
    audioArrived_.notify_all();
  }
}

// The device or the queue is lost: before the first audio the start's
// failure, after it the one interruption line, the file kept as it is.
// Our own stop ends no capture that needs telling.
void AudioQueueCapture::lose(const std::string& reason) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (closed_ || stopping_ || broken_) return;
  if (!flowing_) {
    if (startFailure_.empty()) startFailure_ = reason;
    audioArrived_.notify_all();
    return;
  }
  broken_ = true;
  interruption_.report(reason);
  watchdogWake_.notify_all();
}

// Without a thread to be had, the listeners alone watch the device.
void AudioQueueCapture::startWatchdog() {
  try {
    watchdog_ = std::thread([this] { watchWhileQuiet(); });
  } catch (const std::system_error&) {
  }
}

// The watchdog's thread, from the first audio to the stop or the
// interruption: a device that went away without Core Audio's listeners
// being told is found out once the queue has gone quiet.
void AudioQueueCapture::watchWhileQuiet() {
  std::unique_lock<std::mutex> hold(lock_);
  while (!stopping_ && !closed_ && !broken_) {
    watchdogWake_.wait_for(hold, kLook);
    if (stopping_ || closed_ || broken_) break;
    if (std::chrono::steady_clock::now() - lastAudio_ < kQuiet) continue;
    hold.unlock();
    const std::string reason = watch_->whyGone();
    if (!reason.empty()) lose(reason);
    hold.lock();
  }
  hold.unlock();
  watch_->end();
  hold.lock();
  watchdogDone_ = true;
  watchdogWake_.notify_all();
}

void AudioQueueCapture::endWatchdog() {
  if (!watchdog_.joinable()) return;
  bool done = false;
  {
    std::unique_lock<std::mutex> hold(lock_);
    watchdogWake_.notify_all();
    done = watchdogWake_.wait_for(hold, kWatchdogBound, [this] { return watchdogDone_; });
  }
  // One stuck in Core Audio is left to itself: the capture outlives it.
  if (done) {
    watchdog_.join();
  } else {
    watchdog_.detach();
  }
}

void AudioQueueCapture::closeFile() {
  const std::lock_guard<std::mutex> hold(lock_);
  if (closed_) return;
  closed_ = true;
  if (writer_ != nullptr) writer_->close();
  audioArrived_.notify_all();
}

void AudioQueueCapture::finish() {
  macos::AudioQueueRef queue = nullptr;
  bool started = false;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    queue = queue_;
    started = started_;
    if (const auto& clock = macos::hostClock(); clock.missing.empty()) {
      stopHostTime_ = clock.functions.mach_absolute_time();
    }
    watchdogWake_.notify_all();
  }
  // A queue that has not started yet is never started, or is stopped by
  // the thread starting it as soon as AudioQueueStart returns. The file is
  // closed the moment AudioQueueStop returns: the queue's thread may still
  // hand over a buffer after that, of audio from after the stop. A stop
  // that does not return leaves it to the bound.
  if (started) (void)stopQueue(queue, [this] { closeFile(); });
  closeFile();
  endWatchdog();
}

bool AudioQueueCapture::capturedOnlyZeros() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return writer_ != nullptr && writer_->framesWritten() > 0 && !writer_->wroteNonZeroSample();
}

}  // namespace platform
