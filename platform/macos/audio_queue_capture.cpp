#include "platform/macos/audio_queue_capture.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/macos/frameworks.h"
#include "platform/posix/startup_wait.h"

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

const macos::AudioToolboxFunctions& toolbox() { return macos::audioToolbox().functions; }

std::string meaning(OSStatus status) {
  switch (status) {
    case macos::kAudioQueueErr_InvalidDevice: return " (no audio input device was found)";
    case macos::kAudioQueueErr_Permissions: return " (macOS refused access to the microphone)";
    case macos::kAudioQueueErr_CannotStart: return " (the audio queue cannot start)";
    default: return "";
  }
}

std::string failure(const char* call, OSStatus status) {
  return std::string("cannot record from the default microphone: ") + call +
         " failed with OSStatus " + std::to_string(status) + meaning(status);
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

}  // namespace

AudioQueueCapture::AudioQueueCapture(const CaptureFormat& format, std::string path,
                                     InterruptionHandler onInterrupted)
    : format_(format), path_(std::move(path)), interruption_(onInterrupted) {}

bool AudioQueueCapture::start(std::string& error) {
  // The audio service's calls can hang as a sound server can: waited for
  // in bounded time on a thread of their own.
  const std::optional<bool> opened = runBounded([this] { return openQueue(); });
  if (!opened) {
    error = "the macOS audio service did not answer within " + startGiveUpText();
    return false;
  }
  if (!*opened) {
    error = openError_;
    return false;
  }
  // The queue runs before the file exists: creating it does not delay the
  // first sample, which waits in early_.
  std::unique_ptr<WavWriter> writer = WavWriter::create(path_, format_, error);
  if (writer == nullptr) {
    stopping_ = true;
    (void)stopQueue();
    return false;
  }
  {
    const std::lock_guard<std::mutex> hold(lock_);
    writer_ = std::move(writer);
    if (!early_.empty() && !writer_->write(early_.data(), early_.size())) {
      interruption_.report(writer_->failure());
    }
    early_ = {};
  }
  // Recording has started once audio flows, as on the other systems; a
  // microphone that delivers nothing is not waited for beyond the first
  // buffers' time, and the file then stays empty.
  const auto giveUp = std::chrono::steady_clock::now() + kStopPatience;
  while (!flowing_.load() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs on runBounded's thread.
bool AudioQueueCapture::openQueue() {
  const macos::AudioStreamBasicDescription description = describe(format_);
  OSStatus status =
      toolbox().AudioQueueNewInput(&description, onBuffer, this, nullptr, nullptr, 0, &queue_);
  if (status != 0) {
    openError_ = failure("AudioQueueNewInput", status);
    return false;
  }
  const auto bufferBytes = static_cast<UInt32>(format_.bytesFor(kBufferUs));
  for (int i = 0; i < kBufferCount; ++i) {
    macos::AudioQueueBufferRef buffer = nullptr;
    status = toolbox().AudioQueueAllocateBuffer(queue_, bufferBytes, &buffer);
    if (status != 0) {
      openError_ = failure("AudioQueueAllocateBuffer", status);
      return false;
    }
    status = toolbox().AudioQueueEnqueueBuffer(queue_, buffer, 0, nullptr);
    if (status != 0) {
      openError_ = failure("AudioQueueEnqueueBuffer", status);
      return false;
    }
  }
  status = toolbox().AudioQueueAddPropertyListener(queue_, macos::kAudioQueueProperty_IsRunning,
                                                   onPropertyChanged, this);
  if (status != 0) {
    openError_ = failure("AudioQueueAddPropertyListener", status);
    return false;
  }
  status = toolbox().AudioQueueStart(queue_, nullptr);
  if (status != 0) {
    openError_ = failure("AudioQueueStart", status);
    return false;
  }
  return true;
}

// The queue's thread: writes the buffer and gives it back for more.
void AudioQueueCapture::onBuffer(void* self, macos::AudioQueueRef queue,
                                 macos::AudioQueueBufferRef buffer,
                                 const macos::AudioTimeStamp* /*startTime*/, UInt32 /*packets*/,
                                 const macos::AudioStreamPacketDescription* /*descriptions*/) {
  auto& capture = *static_cast<AudioQueueCapture*>(self);
  capture.take(buffer->mAudioData, buffer->mAudioDataByteSize);
  if (capture.stopping_) return;  // the stop hands over what is left; nothing more is wanted
  const OSStatus status = toolbox().AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
  if (status != 0 && !capture.stopping_) {
    capture.report(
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
  if (!capture.stopping_) {
    capture.report("the microphone stopped delivering audio (the audio queue stopped running)");
  }
}

void AudioQueueCapture::take(const void* samples, std::size_t bytes) {
  const std::lock_guard<std::mutex> hold(lock_);
  flowing_ = true;
  if (closed_ || bytes == 0) return;
  if (writer_ == nullptr) {
    const auto* first = static_cast<const char*>(samples);
    early_.insert(early_.end(), first, first + bytes);
    return;
  }
  if (!writer_->write(samples, bytes)) interruption_.report(writer_->failure());
}

void AudioQueueCapture::report(const std::string& reason) {
  const std::lock_guard<std::mutex> hold(lock_);
  interruption_.report(reason);
}

// True when the queue stopped within kStopBound.
bool AudioQueueCapture::stopQueue() {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  macos::AudioQueueRef queue = queue_;
  try {
    std::thread([queue, stopped] {
      (void)toolbox().AudioQueueStop(queue, true);  // a failure leaves the file as it is
      *stopped = true;
    }).detach();
  } catch (const std::system_error&) {
    (void)toolbox().AudioQueueStop(queue, true);  // no thread to be had: unbounded
    return true;
  }
  const auto giveUp = std::chrono::steady_clock::now() + kStopBound;
  while (!stopped->load() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return stopped->load();
}

void AudioQueueCapture::finish() {
  stopping_ = true;
  // Synchronous: the queue hands over the buffers that hold audio, the
  // one it was filling included, before AudioQueueStop returns.
  if (queue_ != nullptr) (void)stopQueue();
  const std::lock_guard<std::mutex> hold(lock_);
  closed_ = true;
  if (writer_ != nullptr) writer_->close();
}

}  // namespace platform
