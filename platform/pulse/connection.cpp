#include "platform/pulse/connection.h"

#include <malloc.h>
#include <pulse/error.h>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include <chrono>
#include <cstring>

#include "platform/main_loop/main_queue.h"
#include "platform/pulse/server_socket.h"
#include "platform/startup/startup_wait.h"

namespace platform {

namespace {

bool settled(pa_context_state_t state) {
  return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
}

// The event thread wakes a waiting main thread this often, to look for a
// stop signal and at the time.
constexpr pa_usec_t kTickUsec =
    std::chrono::duration_cast<std::chrono::microseconds>(kStartTick).count();

}  // namespace

std::unique_ptr<PulseConnection> PulseConnection::open() {
  std::unique_ptr<PulseConnection> connection(new PulseConnection);
  connection->loop_ = pa_threaded_mainloop_new();
  if (connection->loop_ == nullptr) return connection;
  connection->context_ =
      pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), "tavrik-mic");
  if (connection->context_ == nullptr) return connection;
  pa_context_set_state_callback(connection->context_, onStateChange, connection.get());

  // The event thread allocates little; sharing the main heap spares the
  // whole malloc arena glibc would otherwise set up for it.
  mallopt(M_ARENA_MAX, 1);
  if (pa_threaded_mainloop_start(connection->loop_) < 0) return connection;
  connection->running_ = true;
  const Lock lock(*connection);
  pa_context* context = connection->context_;
  // A connect(2) that fails at once fails pa_context_connect itself.
  bool answered = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
                  connection->waitFor([context] { return settled(pa_context_get_state(context)); });
  // Taken first: pa_context_get_server replaces the context's error with
  // PA_ERR_NOENTITY when no server was tried (an empty server list).
  connection->failure_ = pa_context_errno(context);
  if (const char* address = pa_context_get_server(context); address != nullptr) {
    connection->address_ = address;
  }
  // A server that turned us away only for its full queue hangs: the user
  // gets what any hung server gives (a stop answered after the patience,
  // the start given up), not the path for a system without a server.
  if (answered && connection->refusedByAHungServer()) {
    answered = connection->waitFor([] { return false; });
  }
  if (!answered) {
    connection->gaveUp_ = true;
    pa_context_disconnect(context);
  }
  // Not waited for here: the reply comes in while start-up goes on, so the
  // question costs the first sample nothing.
  if (pa_context_get_state(connection->context_) == PA_CONTEXT_READY) {
    connection->serverInfo_ =
        pa_context_get_server_info(connection->context_, onServerInfo, connection.get());
  }
  return connection;
}

PulseConnection::~PulseConnection() {
  if (running_) pa_threaded_mainloop_stop(loop_);
  if (serverInfo_ != nullptr) pa_operation_unref(serverInfo_);
  if (context_ != nullptr) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::ready() {
  if (context_ == nullptr) return false;
  const Lock lock(*this);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

int PulseConnection::error() {
  if (context_ == nullptr) return PA_ERR_INTERNAL;
  if (gaveUp_) return PA_ERR_TIMEOUT;
  return failure_;
}

bool PulseConnection::waitFor(const std::function<bool()>& done) {
  pa_time_event* tick = pa_context_rttime_new(context_, pa_rtclock_now() + kTickUsec, onTick, this);
  if (tick == nullptr) return false;
  const bool reached = waitAtStartUp(
      done, [this] { pa_threaded_mainloop_wait(loop_); }, [this] { serviceStopSignals(); });
  pa_threaded_mainloop_get_api(loop_)->time_free(tick);
  return reached;
}

// A refusal from a server that is there: see listeningServerAddress.
bool PulseConnection::refusedByAHungServer() {
  if (pa_context_get_state(context_) != PA_CONTEXT_FAILED || failure_ != PA_ERR_CONNECTIONREFUSED) {
    return false;
  }
  const std::string hung = listeningServerAddress(pa_context_get_server(context_));
  if (hung.empty()) return false;
  address_ = hung;
  return true;
}

// A stop handler never returns; the lock is let go first so that stopping
// the recorder can take it.
void PulseConnection::serviceStopSignals() {
  pa_threaded_mainloop_unlock(loop_);
  runPendingEvents();
  pa_threaded_mainloop_lock(loop_);
}

void PulseConnection::onTick(pa_mainloop_api* /*api*/, pa_time_event* event,
                             const struct timeval* /*tv*/, void* self) {
  auto* connection = static_cast<PulseConnection*>(self);
  pa_context_rttime_restart(connection->context_, event, pa_rtclock_now() + kTickUsec);
  pa_threaded_mainloop_signal(connection->loop_, 0);
}

bool PulseConnection::servedByPipeWire() {
  if (serverInfo_ == nullptr) return pipeWire_;
  pa_operation* query = serverInfo_;
  pa_context* context = context_;
  waitFor([query, context] {
    return pa_operation_get_state(query) != PA_OPERATION_RUNNING ||
           pa_context_get_state(context) != PA_CONTEXT_READY;
  });
  pa_operation_unref(serverInfo_);
  serverInfo_ = nullptr;
  return pipeWire_;
}

// pipewire-pulse names itself "PulseAudio (on PipeWire x.y.z)".
void PulseConnection::onServerInfo(pa_context* /*context*/, const pa_server_info* info,
                                   void* self) {
  auto* connection = static_cast<PulseConnection*>(self);
  connection->pipeWire_ = info != nullptr && info->server_name != nullptr &&
                          std::strstr(info->server_name, "PipeWire") != nullptr;
  pa_threaded_mainloop_signal(connection->loop_, 0);
}

void PulseConnection::onStateChange(pa_context* /*context*/, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseConnection*>(self)->loop_, 0);
}

PulseConnection& sharedConnection() {
  static std::unique_ptr<PulseConnection> connection = PulseConnection::open();
  return *connection;
}

}  // namespace platform
