#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/libraries/pulse.h"

namespace platform {

// A client connection to the sound server with its own event thread.
// Every call on the context or its streams must hold the loop's Lock.
class PulseConnection {
 public:
  // Connects to the default server (never starting one) and waits for the
  // outcome; check ready() and error().
  static std::unique_ptr<PulseConnection> open();
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  bool ready();
  int error();  // PA_ERR_* of the connection attempt; PA_ERR_TIMEOUT when given up

  // Waits on the event thread, with the lock held, until `done` holds; false
  // when the server has not got there within kStartGiveUp. A stop signal
  // that arrives meanwhile waits for the main loop as usual, unless the
  // server has already kept us kStopPatience: then it is handled at once.
  bool waitFor(const std::function<bool()>& done);

  // The server libpulse tried last, for a line that names it, e.g.
  // "unix:/run/user/1000/pulse/native"; "" when it tried none.
  const std::string& address() const { return address_; }
  // True when the server kept us waiting past kStartGiveUp.
  bool gaveUp() const { return gaveUp_; }

  // Whether the server is PipeWire's pipewire-pulse rather than PulseAudio.
  // Asked as soon as the connection is up, so the answer is normally in by
  // the time a stream is made; waits for it otherwise. Call with the Lock held.
  bool servedByPipeWire();

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  class Lock {
   public:
    explicit Lock(const PulseConnection& connection) : loop_(connection.loop_) {
      pa_threaded_mainloop_lock(loop_);
    }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

 private:
  PulseConnection() = default;
  static void onStateChange(pa_context* context, void* self);
  static void onTick(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                     void* self);
  void serviceStopSignals();
  bool refusedByAHungServer();
  static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
  bool gaveUp_ = false;
  std::string address_;
  int failure_ = PA_ERR_INTERNAL;       // until the attempt has ended
  pa_operation* serverInfo_ = nullptr;  // pending until the server has said who it is
  bool pipeWire_ = false;
};

// The connection opened by the authorization probe, kept for the recorder so
// that the path to the first sample pays for one connection only.
PulseConnection& sharedConnection();

}  // namespace platform
