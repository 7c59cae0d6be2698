#include "platform/pulse/capture_stream.h"

#include <pulse/error.h>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <cstdlib>

#include "platform/startup/startup_wait.h"
#include "platform/text/one_line.h"

namespace platform {

namespace {

// Small fragments keep the first sample and the last one close to the
// moments the user pressed and released the button; the server adjusts the
// source's latency to match.
constexpr pa_usec_t kFragmentUsec = 10 * PA_USEC_PER_MSEC;

// How late a woken thread of ours or of the server may run.
constexpr pa_usec_t kSchedulingUsec = 5 * PA_USEC_PER_MSEC;

// How much longer than the reported latency the tail may take to arrive
// from PulseAudio, which passes on each block as the source captures it.
// Not the fragment it grants: a source with long periods gets a long one
// (100 ms on a 25 ms-period ALSA source) and still delivers a period at a
// time.
constexpr pa_usec_t kTailSlackUsec = kFragmentUsec + kSchedulingUsec;

// The server passes on each block the source captured as soon as it has it
// (about 4 ms here), whatever the fragment size. Each write rewrites the WAV
// header (libsndfile: an fstat, three seeks and a write), so the samples are
// gathered and written once per fragment: a quarter of the writes, and
// the file still grows in valid 10 ms steps.
constexpr pa_usec_t kWriteEveryUsec = kFragmentUsec;

// The longest a stop waits for the server at all. A healthy server answers
// within milliseconds; a hung one (stopped, not dead) never answers, and the
// parent must still get its verdict.
constexpr pa_usec_t kTailLimitUsec = 1000 * PA_USEC_PER_MSEC;

// pipewire-pulse turns a record stream's fragment into the latency it asks
// of the whole graph, rounded down to a power-of-two quantum: 10 ms would
// drop everything the user hears to 256 frames at 48 kHz, and the capture
// would break whenever pipewire-pulse runs a few ms late. 40 ms keeps the
// default quantum of 1024 frames and rides out stalls of 20 ms.
constexpr pa_usec_t kPipeWireFragmentUsec = 40 * PA_USEC_PER_MSEC;

}  // namespace

CaptureStream::CaptureStream(PulseConnection& connection, std::string source,
                             const CaptureFormat& format, std::string path,
                             InterruptionHandler onInterrupted)
    : connection_(connection),
      source_(std::move(source)),
      sample_{PA_SAMPLE_S16NE, format.rate, format.channels},
      format_(format),
      path_(std::move(path)),
      interruption_(onInterrupted),
      writeEveryBytes_(pa_usec_to_bytes(kWriteEveryUsec, &sample_)) {}

CaptureStream::~CaptureStream() {
  const PulseConnection::Lock lock(connection_);
  if (stream_ == nullptr) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

bool CaptureStream::start(std::string& error) {
  const PulseConnection::Lock lock(connection_);
  if (!connect(error)) return false;
  writer_ = WavWriter::create(path_, format_, error);
  if (writer_ == nullptr) return false;
  drain();  // whatever arrived while the file was being created
  return waitForFirstAudio(error);
}

// "recording started" tells the user to speak, so it waits for the
// microphone: a source that takes time to wake (a remap source's first
// stream, an echo-cancelling one, a Bluetooth headset switching profile)
// would otherwise lose the first words. What comes first is written as it
// comes, so the file still begins with the first sample.
bool CaptureStream::waitForFirstAudio(std::string& error) {
  const bool gaveUp = !connection_.waitFor([this] { return bytesReceived_ > 0 || !streaming(); });
  if (bytesReceived_ > 0) return true;
  // A stream that broke off meanwhile has queued its report, which the
  // recorder lets out before the start fails.
  if (gaveUp) error = "the microphone delivered no audio within " + startGiveUpText();
  return false;
}

bool CaptureStream::connect(std::string& error) {
  stream_ = pa_stream_new(connection_.context(), "dictation", &sample_, nullptr);
  if (stream_ == nullptr) {
    error = refusalReason(pa_context_errno(connection_.context()));
    return false;
  }
  pa_stream_set_state_callback(stream_, onStateChange, this);
  pa_stream_set_read_callback(stream_, onReadable, this);
  pa_stream_set_moved_callback(stream_, onMoved, this);

  const pa_usec_t fragment = connection_.servedByPipeWire() ? kPipeWireFragmentUsec : kFragmentUsec;
  pa_buffer_attr buffer{};
  buffer.maxlength = static_cast<std::uint32_t>(-1);
  buffer.tlength = buffer.prebuf = buffer.minreq = static_cast<std::uint32_t>(-1);
  buffer.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment, &sample_));
  // DONT_MOVE: if the microphone goes away, say so instead of silently
  // carrying on with whatever source the server picks next.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream_, sourceToRecord(), &buffer, flags) < 0) {
    error = refusalReason(pa_context_errno(connection_.context()));
    return false;
  }
  pa_stream* stream = stream_;
  if (!connection_.waitFor(
          [stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; })) {
    error = "sound server \"" + connection_.address() + "\" did not set up the recording within " +
            startGiveUpText();
    return false;
  }
  if (!streaming()) {
    error = refusalReason(pa_context_errno(connection_.context()));
    return false;
  }
  // Not waited for: the answer comes in while the recording goes on, and
  // only the verdict on a silent recording needs it.
  if (pa_operation* query = pa_context_get_source_info_by_name(
          connection_.context(), pa_stream_get_device_name(stream_), onSourceInfo, this);
      query != nullptr) {
    pa_operation_unref(query);
  }
  return true;
}

bool CaptureStream::recordsAnOutput() const {
  const PulseConnection::Lock lock(connection_);
  return monitor_;
}

// Takes everything the server has delivered into pending_, then writes it
// once a fragment has gathered. The first block goes out at once, so that
// the file holds audio as early as possible; at a stop everything does.
void CaptureStream::drain() {
  while (true) {
    const void* samples = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &samples, &bytes) < 0 || bytes == 0) break;
    bytesReceived_ += bytes;
    // A hole (no data) still takes its place on the timeline, as silence.
    const auto* first = static_cast<const char*>(samples);
    if (first != nullptr) {
      pending_.insert(pending_.end(), first, first + bytes);
    } else {
      pending_.resize(pending_.size() + bytes, 0);
    }
    pa_stream_drop(stream_);
  }
  if (pending_.size() >= writeEveryBytes_ || stopping_ || bytesReceived_ == pending_.size()) {
    writePending();
  }
}

void CaptureStream::writePending() {
  if (pending_.empty()) return;
  if (!writer_->write(pending_.data(), pending_.size())) interruption_.report(writer_->failure());
  pending_.clear();
}

void CaptureStream::finish() {
  const PulseConnection::Lock lock(connection_);
  if (writer_ == nullptr) {
    // Stopped while the server was still setting the stream up: nothing was
    // captured, and the file at the path must say so rather than still be
    // whatever was there before. Whatever the stream does once set up
    // (its first audio, a failure) no longer concerns the closed file.
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    }
    std::string error;
    writer_ = WavWriter::create(path_, format_, error);
    if (writer_ != nullptr) writer_->close();
    return;
  }
  // From here on the stream ends because we end it: its disconnection,
  // answered on the event thread, is no interruption to report.
  stopping_ = true;
  // Before the first audio nothing was in flight that the user was told
  // to speak into: the stop need not wait for the source.
  if (streaming() && bytesReceived_ > 0) collectTail();
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  writePending();  // what came before the stream broke off, if it did
  writer_->close();
}

// The server holds what the source captured in the last few milliseconds;
// the stream's latency says how much. Wait for what was captured up to the
// stop, then stop; the whole wait, the timing query included, ends
// kTailLimitUsec after the stop.
void CaptureStream::collectTail() {
  drain();
  const pa_usec_t stoppedAt = pa_rtclock_now();
  tailDeadlinePassed_ = false;
  pa_time_event* deadline = pa_context_rttime_new(connection_.context(), stoppedAt + kTailLimitUsec,
                                                  onTailDeadline, this);
  if (deadline == nullptr) return;  // no bound on the wait: better no tail than a hang
  waitForTail(deadline, stoppedAt);
  pa_threaded_mainloop_get_api(connection_.loop())->time_free(deadline);
}

void CaptureStream::waitForTail(pa_time_event* deadline, pa_usec_t stoppedAt) {
  if (!updateTiming()) return;
  drain();
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream_, &latency, &negative) < 0 || negative != 0) return;
  const pa_usec_t missing = missingAtStop(latency, stoppedAt);
  if (missing == 0) return;
  const std::uint64_t target = bytesReceived_ + pa_usec_to_bytes(missing, &sample_);
  pa_context_rttime_restart(
      connection_.context(), deadline,
      std::min(stoppedAt + kTailLimitUsec, pa_rtclock_now() + missing + tailSlack()));
  while (bytesReceived_ < target && !tailDeadlinePassed_ && streaming()) wait();
}

// pipewire-pulse sends a record stream whole fragments, which the graph
// fills a quantum at a time: the audio captured at the stop comes once the
// rest of its fragment has been captured and the quantum under way has
// ended. pipewire-pulse asks the graph for a latency of one fragment, and
// the graph rounds it down to a power-of-two quantum: the fragment the
// server granted bounds both.
pa_usec_t CaptureStream::tailSlack() const {
  if (!connection_.servedByPipeWire()) return kTailSlackUsec;
  const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
  const pa_usec_t fragment =
      granted != nullptr ? pa_bytes_to_usec(granted->fragsize, &sample_) : kPipeWireFragmentUsec;
  return 2 * fragment + kSchedulingUsec;
}

// The latency counts what the source had captured when the server answered
// the timing query, a few milliseconds after the stop. What it captured in
// between came after the user let go: not missing, and on a source that
// delivers a period at a time it may not come before the next period.
pa_usec_t CaptureStream::missingAtStop(pa_usec_t latency, pa_usec_t stoppedAt) const {
  const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
  if (timing == nullptr) return latency;
  const pa_usec_t sinceStop = pa_rtclock_now() - stoppedAt;
  const pa_usec_t sinceAnswer = pa_timeval_age(&timing->timestamp);
  const pa_usec_t afterStop = sinceStop > sinceAnswer ? sinceStop - sinceAnswer : 0;
  return latency > afterStop ? latency - afterStop : 0;
}

bool CaptureStream::updateTiming() {
  pa_operation* update = pa_stream_update_timing_info(stream_, onTimingUpdate, this);
  if (update == nullptr) return false;
  while (pa_operation_get_state(update) == PA_OPERATION_RUNNING && streaming() &&
         !tailDeadlinePassed_) {
    wait();
  }
  if (pa_operation_get_state(update) == PA_OPERATION_RUNNING) pa_operation_cancel(update);
  const bool done = pa_operation_get_state(update) == PA_OPERATION_DONE;
  pa_operation_unref(update);
  return done;
}

// The stream is connected with DONT_MOVE, so when its microphone goes away
// (unplugged, its module unloaded) the server kills it rather than moving it
// to another source. A stream killed by hand (pacmd kill-source-output)
// looks the same to us.
std::string CaptureStream::interruptionReason(int error) {
  const std::string detail = " (" + oneLine(pa_strerror(error)) + ")";
  if (error == PA_ERR_KILLED) return "the microphone went away" + detail;
  return "the sound server ended the recording" + detail;
}

// Why the server would not record. libpulse asks for the chosen source,
// else the one PULSE_SOURCE names, else its client.conf's default-source,
// else the server's default; a name the server does not know fails the
// stream with PA_ERR_NOENTITY, one it does not accept as a name with
// PA_ERR_INVALID.
std::string CaptureStream::refusalReason(int error) const {
  const std::string detail = std::string(" (") + pa_strerror(error) + ")";
  const char* named = source_.empty() ? std::getenv("PULSE_SOURCE") : source_.c_str();
  // A name the server would not take as one (quotes, spaces) names no
  // source either.
  const bool invalidName = error == PA_ERR_INVALID && named != nullptr && *named != '\0';
  if (error != PA_ERR_NOENTITY && !invalidName) return "the sound server would not record" + detail;
  if (named == nullptr || *named == '\0') return "the default microphone does not exist" + detail;
  return "the microphone \"" + std::string(named) + "\" does not exist" + detail;
}

// The chosen source, else libpulse's default. libpulse takes an empty
// PULSE_SOURCE for a source named "", which no server has: empty means
// unset to the user, so the server's default is asked for by its alias.
const char* CaptureStream::sourceToRecord() const {
  if (!source_.empty()) return source_.c_str();
  const char* named = std::getenv("PULSE_SOURCE");
  if (named != nullptr && *named == '\0') return "@DEFAULT_SOURCE@";
  return nullptr;
}

void CaptureStream::onStateChange(pa_stream* stream, void* self) {
  auto* capture = static_cast<CaptureStream*>(self);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (!PA_STREAM_IS_GOOD(state) && capture->writer_ != nullptr && !capture->stopping_) {
    capture->interruption_.report(
        interruptionReason(pa_context_errno(pa_stream_get_context(stream))));
  }
  pa_threaded_mainloop_signal(capture->connection_.loop(), 0);
}

// DONT_MOVE asks the server to end the stream rather than move it when its
// source goes away; a server that moves it all the same would carry on with
// another microphone without a word. Stop there and say so.
void CaptureStream::onMoved(pa_stream* stream, void* self) {
  auto* capture = static_cast<CaptureStream*>(self);
  if (capture->writer_ == nullptr || capture->stopping_) return;
  capture->interruption_.report(
      "the microphone went away (the server moved the recording to another source)");
  capture->drain();  // what came from the microphone we started with
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
}

void CaptureStream::onReadable(pa_stream* /*stream*/, size_t /*bytes*/, void* self) {
  auto* capture = static_cast<CaptureStream*>(self);
  if (capture->writer_ == nullptr) return;  // start() drains once the file exists
  capture->drain();
  // start() waits for the first audio, a stop for the tail.
  pa_threaded_mainloop_signal(capture->connection_.loop(), 0);
}

void CaptureStream::onSourceInfo(pa_context* /*context*/, const pa_source_info* info, int eol,
                                 void* self) {
  if (eol != 0 || info == nullptr) return;
  static_cast<CaptureStream*>(self)->monitor_ = info->monitor_of_sink != PA_INVALID_INDEX;
}

void CaptureStream::onTimingUpdate(pa_stream* /*stream*/, int /*success*/, void* self) {
  pa_threaded_mainloop_signal(static_cast<CaptureStream*>(self)->connection_.loop(), 0);
}

void CaptureStream::onTailDeadline(pa_mainloop_api* /*api*/, pa_time_event* /*event*/,
                                   const struct timeval* /*tv*/, void* self) {
  auto* capture = static_cast<CaptureStream*>(self);
  capture->tailDeadlinePassed_ = true;
  pa_threaded_mainloop_signal(capture->connection_.loop(), 0);
}

}  // namespace platform
