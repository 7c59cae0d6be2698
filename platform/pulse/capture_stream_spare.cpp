// The start check on PipeWire. pipewire-pulse (0.3.65) sometimes links a
// record stream made the moment the previous recording ended to the right
// microphone, reports it running, and yet feeds it nothing but zeros until
// it is disconnected: the words are lost and nothing says so. The next
// recording's stream is fed; a second stream of the same client was once
// seen fed zeros as well, so the second try comes from a second client.
// So the first audio is held back until it holds a sample
// that is not zero; while it holds only zeros, a second client connects and
// records the same source beside it, and the first of the two streams to
// deliver sound is kept. A microphone that is really silent (muted
// hardware, a quiet virtual source) gives zeros on both: after kGiveUpUsec
// the first stream is kept and everything held is written, so nothing is
// lost either way.
#include <pulse/timeval.h>

#include <algorithm>

#include "platform/pulse/capture_stream.h"

namespace platform {

namespace {

// Zeros on the first stream before the second client is tried: a fed
// stream carries sound from its first block on.
constexpr pa_usec_t kZerosBeforeSpareUsec = 20 * PA_USEC_PER_MSEC;

// Zeros on the first stream after which the microphone is taken as silent.
constexpr pa_usec_t kGiveUpUsec = 300 * PA_USEC_PER_MSEC;

bool holdsSound(const char* first, std::size_t bytes) {
  return std::any_of(first, first + bytes, [](char byte) { return byte != 0; });
}

}  // namespace

// Runs with the held audio in pending_; true once it may be written.
bool CaptureStream::startProven() {
  const bool silentSoFar = !holdsSound(pending_.data(), pending_.size());
  if (!silentSoFar || pending_.size() >= pa_usec_to_bytes(kGiveUpUsec, &sample_)) {
    checkingStart_ = false;
    dropSpare();
    return true;
  }
  if (spareClient_ == nullptr &&
      pending_.size() >= pa_usec_to_bytes(kZerosBeforeSpareUsec, &sample_)) {
    openSpare();
  }
  return false;
}

void CaptureStream::openSpare() {
  spareClient_ = pa_context_new(pa_threaded_mainloop_get_api(connection_.loop()), "tavrik-mic");
  if (spareClient_ == nullptr) return;
  pa_context_set_state_callback(spareClient_, onSpareClientState, this);
  if (pa_context_connect(spareClient_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    pa_context_set_state_callback(spareClient_, nullptr, nullptr);
  }
}

void CaptureStream::onSpareClientState(pa_context* context, void* self) {
  auto* capture = static_cast<CaptureStream*>(self);
  if (pa_context_get_state(context) == PA_CONTEXT_READY && capture->spare_ == nullptr) {
    capture->connectSpare();
  }
}

void CaptureStream::connectSpare() {
  const pa_buffer_attr* buffer = pa_stream_get_buffer_attr(stream_);
  if (buffer == nullptr) return;
  spare_ = pa_stream_new(spareClient_, "dictation", &sample_, nullptr);
  if (spare_ == nullptr) return;
  pa_stream_set_read_callback(spare_, onSpareReadable, this);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  // The source the first stream is linked to, not whatever is default now.
  pa_stream_connect_record(spare_, pa_stream_get_device_name(stream_), buffer, flags);
}

// The first sound on the spare stream: it replaces the first stream. What
// the first stream held is dropped: zeros that never came from the
// microphone.
void CaptureStream::switchToSpare() {
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = spare_;
  spare_ = nullptr;
  ownClient_ = spareClient_;
  spareClient_ = nullptr;
  pa_context_set_state_callback(ownClient_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, onStateChange, this);
  pa_stream_set_read_callback(stream_, onReadable, this);
  pa_stream_set_moved_callback(stream_, onMoved, this);
  checkingStart_ = false;
  pending_.clear();
  bytesReceived_ = 0;  // so that its first block is written at once
}

void CaptureStream::dropSpare() {
  if (spare_ != nullptr) {
    pa_stream_set_read_callback(spare_, nullptr, nullptr);
    pa_stream_disconnect(spare_);
    pa_stream_unref(spare_);
    spare_ = nullptr;
  }
  if (spareClient_ != nullptr) {
    pa_context_set_state_callback(spareClient_, nullptr, nullptr);
    pa_context_disconnect(spareClient_);
    pa_context_unref(spareClient_);
    spareClient_ = nullptr;
  }
}

// Zeros on the spare are dropped: the first stream's own cover that time.
void CaptureStream::onSpareReadable(pa_stream* stream, size_t /*bytes*/, void* self) {
  auto* capture = static_cast<CaptureStream*>(self);
  while (capture->spare_ == stream) {
    const void* samples = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &samples, &bytes) < 0 || bytes == 0) return;
    const auto* first = static_cast<const char*>(samples);
    if (first != nullptr && holdsSound(first, bytes)) {
      capture->switchToSpare();
      capture->drain();  // takes this block and whatever followed it
      return;
    }
    pa_stream_drop(stream);
  }
}

}  // namespace platform
