#include "platform/pulse/connection.h"

#include <malloc.h>
#include <pulse/error.h>

#include <cstring>

namespace platform {

namespace {

bool settled(pa_context_state_t state) {
  return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
}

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
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return connection;
  }
  while (!settled(pa_context_get_state(connection->context_))) {
    pa_threaded_mainloop_wait(connection->loop_);
  }
  // Asked, not waited for: the answer comes before that of any request made
  // later, so the path to the first sample pays nothing for it.
  if (pa_context_get_state(connection->context_) == PA_CONTEXT_READY) {
    pa_operation* query =
        pa_context_get_server_info(connection->context_, onServerInfo, connection.get());
    if (query != nullptr) pa_operation_unref(query);
  }
  return connection;
}

PulseConnection::~PulseConnection() {
  if (running_) pa_threaded_mainloop_stop(loop_);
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
  const Lock lock(*this);
  return pa_context_errno(context_);
}

void PulseConnection::onStateChange(pa_context* /*context*/, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseConnection*>(self)->loop_, 0);
}

void PulseConnection::onServerInfo(pa_context* /*context*/, const pa_server_info* info,
                                   void* self) {
  // pipewire-pulse names itself "PulseAudio (on PipeWire 0.3.65)".
  static_cast<PulseConnection*>(self)->onPipeWire_ =
      info != nullptr && info->server_name != nullptr &&
      std::strstr(info->server_name, "PipeWire") != nullptr;
}

PulseConnection& sharedConnection() {
  static std::unique_ptr<PulseConnection> connection = PulseConnection::open();
  return *connection;
}

}  // namespace platform
