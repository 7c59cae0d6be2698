#pragma once

#include <pulse/stream.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/pulse/capture_format.h"
#include "platform/pulse/connection.h"
#include "platform/pulse/wav_writer.h"

namespace platform {

// A record stream from the server's default source into a WAV file. The
// samples are written on the connection's event thread as they arrive, so
// the file grows in steps of one fragment (10 ms).
class CaptureStream {
 public:
  CaptureStream(PulseConnection& connection, const CaptureFormat& format, std::string path,
                InterruptionHandler onInterrupted);
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  // Connects the stream, creates the file and returns true once the server
  // is streaming to us.
  bool start();

  // Waits for everything the source had captured up to now, writes it and
  // closes the file.
  void finish();

 private:
  static void onStateChange(pa_stream* stream, void* self);
  static void onReadable(pa_stream* stream, size_t bytes, void* self);
  static void onTimingUpdate(pa_stream* stream, int success, void* self);
  static void onTailDeadline(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                             void* self);

  // These run with the connection's lock held.
  bool connect();
  void drain();
  void writePending();
  void collectTail();
  void waitForTail(pa_time_event* deadline, pa_usec_t giveUp);
  bool updateTiming();
  void interrupt(const std::string& reason);
  void wait() { pa_threaded_mainloop_wait(connection_.loop()); }
  bool streaming() const { return pa_stream_get_state(stream_) == PA_STREAM_READY; }

  PulseConnection& connection_;
  CaptureFormat format_;
  std::string path_;
  InterruptionHandler onInterrupted_;
  const std::size_t writeEveryBytes_;  // how much audio gathers between writes
  pa_stream* stream_ = nullptr;
  std::unique_ptr<WavWriter> writer_;
  std::uint64_t bytesReceived_ = 0;
  std::vector<char> pending_;  // delivered, not yet written
  bool stopping_ = false;
  bool tailDeadlinePassed_ = false;
  bool interrupted_ = false;
};

}  // namespace platform
