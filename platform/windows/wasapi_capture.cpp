#include "platform/windows/wasapi_capture.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/main_loop/main_queue.h"
#include "platform/startup/startup_wait.h"
#include "platform/windows/audio_client.h"
#include "platform/windows/endpoint.h"
#include "platform/windows/text.h"

namespace platform {

namespace {

constexpr std::uint64_t kHnsPerSecond = 10000000;  // REFERENCE_TIME's unit is 100 ns
constexpr std::uint64_t kHnsPerMs = 10000;

// The longest a stop waits for the tail at all, as on Linux: a healthy
// engine hands over a period's packet as soon as it is captured.
constexpr std::uint64_t kTailLimitHns = 1000 * kHnsPerMs;

// How late a woken thread of ours or the engine's may run.
constexpr std::uint64_t kSchedulingHns = 5 * kHnsPerMs;

// The shared-mode engine's period where it does not say (10 ms everywhere).
constexpr REFERENCE_TIME kUsualPeriodHns = 10 * kHnsPerMs;

// Without packets, the capture thread still looks this often: a stream
// that has gone quiet for kQuietHns is asked whether it is still there.
constexpr DWORD kLookMs = 100;
constexpr std::uint64_t kQuietHns = 100 * kHnsPerMs;

// How long finish() waits for the capture thread beyond the tail's limit
// before it leaves it, and the file as the last write left it.
constexpr DWORD kFinishGraceMs = 1000;

// How long finish() then waits for the endpoint to be stopped and let go
// of (a few ms with a healthy audio service).
constexpr DWORD kReleaseGraceMs = 500;

// Audio the engine lost (an overrun while we were late) is filled with
// silence of its length, up to this much; a device position further off
// is no gap of ours.
constexpr std::uint64_t kLargestGapSeconds = 60;

// The performance counter in 100 ns units, as the engine stamps packets.
std::uint64_t nowHns() {
  LARGE_INTEGER counter{};
  LARGE_INTEGER frequency{};
  QueryPerformanceCounter(&counter);      // cannot fail since Windows XP
  QueryPerformanceFrequency(&frequency);  // the same
  const auto ticks = static_cast<std::uint64_t>(counter.QuadPart);
  const auto perSecond = static_cast<std::uint64_t>(frequency.QuadPart);
  return ticks / perSecond * kHnsPerSecond + ticks % perSecond * kHnsPerSecond / perSecond;
}

std::string lossReason(HRESULT result) {
  const std::string code = " (" + hresultText(result) + ")";
  if (result == AUDCLNT_E_DEVICE_INVALIDATED) {
    return "the microphone went away (unplugged, disabled or changed)" + code;
  }
  if (result == AUDCLNT_E_SERVICE_NOT_RUNNING) return "the Windows audio service stopped" + code;
  return "the audio engine ended the recording" + code;
}

}  // namespace

WasapiCapture::WasapiCapture(ComPtr<IAudioClient> client, const CaptureFormat& format,
                             std::string path, InterruptionHandler onInterrupted)
    : client_(std::move(client)),
      format_(format),
      path_(std::move(path)),
      interruption_(onInterrupted) {}

// The recorder lives until the process exits; a capture thread left inside
// the audio stack may still use the events.
WasapiCapture::~WasapiCapture() = default;

bool WasapiCapture::start(std::string& error) {
  packetReady_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  stopAsked_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  firstPacket_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  captured_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  finished_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (packetReady_ == nullptr || stopAsked_ == nullptr || firstPacket_ == nullptr ||
      captured_ == nullptr || finished_ == nullptr) {
    error = "cannot record: " + errorText(GetLastError());
    return false;
  }
  // The engine's calls can hang as the first open can: waited for in
  // bounded time on a thread of their own.
  const std::optional<bool> started = runBounded([this] { return startEndpoint(); });
  if (!started) {
    error = "the Windows audio service did not answer";
    return false;
  }
  if (!*started) {
    error = startError_;
    return false;
  }
  // The endpoint runs before the file exists: creating it does not delay
  // the first sample, which waits in the engine's buffer. The file exists
  // before the wait for audio, so a stop meanwhile finds it.
  writer_ = WavWriter::create(path_, format_, error);
  if (writer_ == nullptr) {
    (void)runBounded([this] { return endStream(); });
    return false;
  }
  try {
    std::thread(&WasapiCapture::run, this).detach();
  } catch (const std::system_error&) {
    (void)runBounded([this] { return endStream(); });
    error = "cannot start the capture thread";
    return false;
  }
  running_ = true;
  return awaitFirstPacket(error);
}

// "recording started" tells the user to speak, so it waits until the
// device's first packet is in the file: a device that takes time to wake
// (a Bluetooth headset switching profile, a USB microphone) would
// otherwise lose the first words. A stop meanwhile is answered as every
// start-up wait answers one; a device that delivers nothing within the
// start-up bound leaves no file.
bool WasapiCapture::awaitFirstPacket(std::string& error) {
  const HANDLE ends[] = {firstPacket_, captured_};
  const auto waitMs = [&ends](DWORD ms) { return WaitForMultipleObjects(2, ends, FALSE, ms); };
  const bool answered =
      waitAtStartUp([&waitMs] { return waitMs(0) != WAIT_TIMEOUT; },
                    [&waitMs] { (void)waitMs(kStartTick.count()); }, runPendingEvents);
  if (WaitForSingleObject(firstPacket_, 0) == WAIT_OBJECT_0) return true;
  // The thread ended before any audio (the device went away) with its
  // reason, or is still waiting for a device that delivers nothing.
  error =
      answered ? startFailure_ : "the microphone delivered no audio within " + startGiveUpText();
  finish();  // the recorder removes the file: nothing was recorded
  return false;
}

bool WasapiCapture::startEndpoint() {
  if (!joinComApartment(startError_)) return false;
  HRESULT result = client_->GetService(__uuidof(IAudioCaptureClient), capture_.putVoid());
  if (SUCCEEDED(result)) result = client_->SetEventHandle(packetReady_);
  if (SUCCEEDED(result)) {
    if (FAILED(client_->GetDevicePeriod(&period_, nullptr)) || period_ <= 0) {
      period_ = kUsualPeriodHns;
    }
    if (FAILED(wasapi::streamLatency(client_.get(), &latency_)) || latency_ < 0) latency_ = 0;
    result = client_->Start();
  }
  if (SUCCEEDED(result)) return true;
  startError_ = "cannot start recording from " + microphoneName() + ": " + lossReason(result);
  return false;
}

void WasapiCapture::run() {
  std::string error;
  if (joinComApartment(error)) {
    capture();
  } else {
    broke(error);
  }
  (void)SetEvent(captured_);  // should it fail, finish() gives up waiting after its bound
  (void)endStream();
  (void)SetEvent(finished_);  // should it fail, finish() gives up waiting after its bound
}

// Stops the endpoint and lets go of it, so that the audio stack's own
// threads for the stream end now rather than be killed at the exit: under
// Wine a thread killed while it waits inside the sound driver can crash
// the process after the verdict (doc/windows.md).
bool WasapiCapture::endStream() {
  std::string ignored;
  (void)joinComApartment(ignored);  // already joined on the capture thread
  (void)client_->Stop();
  capture_.reset();
  wasapi::release(client_);
  return true;
}

// Writes each packet as the engine signals it. Once the stop is asked for,
// reads on until a packet reaches the moment of the stop, or the tail's
// deadline (the stream's latency and two periods) has passed.
void WasapiCapture::capture() {
  const HANDLE events[] = {packetReady_, stopAsked_};
  std::uint64_t stopAt = 0;
  std::uint64_t deadline = 0;
  std::uint64_t lastPacket = nowHns();
  while (true) {
    if (stopAt == 0) {
      (void)WaitForMultipleObjects(2, events, FALSE, kLookMs);
      stopAt = stopAtHns_.load();
      if (stopAt != 0) deadline = stopAt + tailAllowanceHns();
    } else {
      const std::uint64_t now = nowHns();
      const DWORD left = now >= deadline ? 0 : static_cast<DWORD>((deadline - now) / kHnsPerMs + 1);
      (void)WaitForSingleObject(packetReady_, left);
    }
    const std::uint64_t packetsBefore = packets_;
    const Drained drained = drain(stopAt);
    if (drained == Drained::Broken) return;
    if (stopAt != 0 && (drained == Drained::TailCovered || nowHns() >= deadline)) return;
    // Stopped before the device delivered anything: no tail to wait for.
    if (stopAt != 0 && packets_ == 0) return;
    const std::uint64_t now = nowHns();
    if (packets_ != packetsBefore) {
      lastPacket = now;
    } else if (stopAt == 0 && now - lastPacket >= kQuietHns && !streamAlive()) {
      return;
    }
  }
}

// A stream without packets has either gone (the device unplugged, the
// audio service stopped; under Wine a sound server killed or a source
// unloaded), which the client's own calls then say, or only paused (a
// driver or a sound server that stalls, a loaded machine): its packets
// wait in the engine's buffer and are read when they come, so a pause
// loses nothing and is not reported.
bool WasapiCapture::streamAlive() {
  UINT32 padding = 0;
  const HRESULT result = wasapi::currentPadding(client_.get(), &padding);
  if (SUCCEEDED(result)) return true;
  (void)lost(result);
  return false;
}

// Writes every packet the engine holds. With a stop at `stopAtHns` (0:
// none yet), ends at the packet that reaches it.
WasapiCapture::Drained WasapiCapture::drain(std::uint64_t stopAtHns) {
  while (true) {
    UINT32 waiting = 0;
    HRESULT result = wasapi::nextPacketSize(capture_.get(), &waiting);
    if (FAILED(result)) return lost(result);
    if (waiting == 0) return Drained::Empty;
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 position = 0;
    UINT64 stamp = 0;
    result = wasapi::getBuffer(capture_.get(), &data, &frames, &flags, &position, &stamp);
    if (FAILED(result)) return lost(result);
    if (result == AUDCLNT_S_BUFFER_EMPTY) return Drained::Empty;
    const bool written = writePacket(data, frames, flags, position);
    (void)capture_->ReleaseBuffer(frames);  // a failure shows in the next call
    if (!written) {
      broke(writer_->failure());
      return Drained::Broken;
    }
    // Should it fail, the start gives up after its bound, as without audio.
    if (++packets_ == 1) (void)SetEvent(firstPacket_);
    const std::uint64_t endHns = stamp + std::uint64_t{frames} * kHnsPerSecond / format_.rate;
    if (stopAtHns != 0 && stamp != 0 && endHns >= stopAtHns) return Drained::TailCovered;
  }
}

WasapiCapture::Drained WasapiCapture::lost(HRESULT result) {
  broke(lossReason(result));
  return Drained::Broken;
}

// Before the first packet a break is the start's failure, after it an
// interruption of the recording.
void WasapiCapture::broke(const std::string& reason) {
  if (packets_ == 0) {
    startFailure_ = reason;  // read once `captured_` is set
  } else {
    interruption_.report(reason);
  }
}

bool WasapiCapture::writePacket(const BYTE* data, UINT32 frames, DWORD flags,
                                UINT64 devicePosition) {
  // The engine counts every frame the device captured: a packet that
  // starts later than the last one ended follows audio it dropped (an
  // overrun, flagged as a discontinuity), which becomes silence of the
  // same length so that the file keeps the recording's length.
  if (positioned_ && devicePosition > nextPosition_ &&
      devicePosition - nextPosition_ <= kLargestGapSeconds * format_.rate) {
    if (!writeSilence(devicePosition - nextPosition_)) return false;
  }
  positioned_ = true;
  nextPosition_ = devicePosition + frames;
  if (flags & AUDCLNT_BUFFERFLAGS_SILENT) return writeSilence(frames);
  return writer_->write(data, std::size_t{frames} * format_.frameBytes());
}

bool WasapiCapture::writeSilence(std::uint64_t frames) {
  const std::vector<char> zeros(format_.bytesFor(100000));  // 100 ms at a time
  const std::uint64_t bytes = frames * format_.frameBytes();
  for (std::uint64_t done = 0; done < bytes;) {
    const std::size_t step =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, zeros.size()));
    if (!writer_->write(zeros.data(), step)) return false;
    done += step;
  }
  return true;
}

std::uint64_t WasapiCapture::tailAllowanceHns() const {
  const auto allowance = static_cast<std::uint64_t>(latency_ + 2 * period_) + kSchedulingHns;
  return std::min(allowance, kTailLimitHns);
}

bool WasapiCapture::capturedOnlyZeros() const {
  // Counted by the capture thread: read only once it is done with the file.
  if (writer_ == nullptr || WaitForSingleObject(captured_, 0) != WAIT_OBJECT_0) return false;
  return writer_->framesWritten() > 0 && !writer_->wroteNonZeroSample();
}

void WasapiCapture::finish() {
  if (!running_) {
    if (writer_ != nullptr) writer_->close();
    return;
  }
  stopAtHns_ = nowHns();
  (void)SetEvent(stopAsked_);  // should it fail, the thread's next look comes within kLookMs
  const DWORD bound = static_cast<DWORD>(kTailLimitHns / kHnsPerMs + kLookMs + kFinishGraceMs);
  // A thread stuck inside the audio stack is left there, and the file as
  // its last write left it: valid, the header rewritten after every write.
  if (WaitForSingleObject(captured_, bound) != WAIT_OBJECT_0) return;
  writer_->close();
  // Gone before the exit, the endpoint's threads cannot be killed inside
  // the audio stack; a service that hangs is not waited for.
  (void)WaitForSingleObject(finished_, kReleaseGraceMs);
}

}  // namespace platform
