#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/capture.h"
#include "platform/audio/capture_format.h"
#include "platform/audio/interruption.h"
#include "platform/audio/wav_writer.h"
#include "platform/libraries/pulse.h"
#include "platform/platform.h"
#include "platform/pulse/connection.h"

namespace platform {

// A record stream from the server's default source into a WAV file. The
// samples are written on the connection's event thread as they arrive, so
// the file grows in steps of 10 ms.
class CaptureStream final : public Capture {
 public:
  // `source` names the source to record, pinned; "" records the default
  // (libpulse's: PULSE_SOURCE, client.conf, else the server's).
  CaptureStream(PulseConnection& connection, std::string source, const CaptureFormat& format,
                std::string path, InterruptionHandler onInterrupted);
  ~CaptureStream() override;
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  // Connects the stream, creates the file and returns true once the first
  // audio from the microphone is in it, within kStartGiveUp.
  bool start(std::string& error) override;

  // Waits for everything the source had captured up to now, writes it and
  // closes the file.
  void finish() override;

  const WavWriter* writer() const override { return writer_.get(); }
  bool recordsAnOutput() const override;

 private:
  static std::string interruptionReason(int error);
  std::string refusalReason(int error) const;
  const char* sourceToRecord() const;
  static void onStateChange(pa_stream* stream, void* self);
  static void onReadable(pa_stream* stream, size_t bytes, void* self);
  static void onMoved(pa_stream* stream, void* self);
  static void onTimingUpdate(pa_stream* stream, int success, void* self);
  static void onSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* self);
  static void onTailDeadline(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                             void* self);

  // These run with the connection's lock held.
  bool connect(std::string& error);
  bool waitForFirstAudio(std::string& error);
  void drain();
  void writePending();
  void collectTail();
  void waitForTail(pa_time_event* deadline, pa_usec_t stoppedAt);
  pa_usec_t missingAtStop(pa_usec_t latency, pa_usec_t stoppedAt) const;
  pa_usec_t tailSlack() const;
  bool updateTiming();
  void wait() { pa_threaded_mainloop_wait(connection_.loop()); }
  bool streaming() const { return pa_stream_get_state(stream_) == PA_STREAM_READY; }

  PulseConnection& connection_;
  std::string source_;
  pa_sample_spec sample_;  // what the server delivers: it resamples to this
  CaptureFormat format_;
  std::string path_;
  Interruption interruption_;
  const std::size_t writeEveryBytes_;  // how much audio gathers between writes
  pa_stream* stream_ = nullptr;
  std::unique_ptr<WavWriter> writer_;
  std::uint64_t bytesReceived_ = 0;
  std::vector<char> pending_;  // delivered, not yet written
  bool stopping_ = false;
  bool tailDeadlinePassed_ = false;
  bool monitor_ = false;  // the source records an output: from the server, once it answers
};

}  // namespace platform
