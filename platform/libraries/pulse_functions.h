// libpulse, the client library of PulseAudio and pipewire-pulse, reached through a table filled at
// run time (see library.h).
#pragma once

#include <pulse/pulseaudio.h>

#include "platform/libraries/library.h"

// Every libpulse.so.0 function the tool calls. Declared from the library's own
// header, so the compiler checks each call against the real signature. A
// function newly called goes here and in pulse.h.
#define TAVRIK_PULSE_FUNCTIONS(X)       \
  X(pa_bytes_to_usec)                   \
  X(pa_context_connect)                 \
  X(pa_context_disconnect)              \
  X(pa_context_errno)                   \
  X(pa_context_get_server)              \
  X(pa_context_get_server_info)         \
  X(pa_context_get_source_info_by_name) \
  X(pa_context_get_source_info_list)    \
  X(pa_context_get_state)               \
  X(pa_context_new)                     \
  X(pa_context_rttime_new)              \
  X(pa_context_rttime_restart)          \
  X(pa_context_set_state_callback)      \
  X(pa_context_unref)                   \
  X(pa_operation_cancel)                \
  X(pa_operation_get_state)             \
  X(pa_operation_unref)                 \
  X(pa_rtclock_now)                     \
  X(pa_stream_connect_record)           \
  X(pa_stream_disconnect)               \
  X(pa_stream_drop)                     \
  X(pa_stream_get_buffer_attr)          \
  X(pa_stream_get_context)              \
  X(pa_stream_get_device_name)          \
  X(pa_stream_get_latency)              \
  X(pa_stream_get_state)                \
  X(pa_stream_get_timing_info)          \
  X(pa_stream_new)                      \
  X(pa_stream_peek)                     \
  X(pa_stream_set_moved_callback)       \
  X(pa_stream_set_read_callback)        \
  X(pa_stream_set_state_callback)       \
  X(pa_stream_unref)                    \
  X(pa_stream_update_timing_info)       \
  X(pa_strerror)                        \
  X(pa_threaded_mainloop_free)          \
  X(pa_threaded_mainloop_get_api)       \
  X(pa_threaded_mainloop_lock)          \
  X(pa_threaded_mainloop_new)           \
  X(pa_threaded_mainloop_signal)        \
  X(pa_threaded_mainloop_start)         \
  X(pa_threaded_mainloop_stop)          \
  X(pa_threaded_mainloop_unlock)        \
  X(pa_threaded_mainloop_wait)          \
  X(pa_timeval_age)                     \
  X(pa_usec_to_bytes)

namespace platform::libraries {

struct PulseFunctions {
#define TAVRIK_DECLARE(name) decltype(&::name) name;
  TAVRIK_PULSE_FUNCTIONS(TAVRIK_DECLARE)
#undef TAVRIK_DECLARE
};

// libpulse.so.0, opened on first call; thread-safe.
const Loaded<PulseFunctions>& pulseLibrary();

}  // namespace platform::libraries
