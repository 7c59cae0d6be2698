// Include this instead of <pulse/pulseaudio.h>: the calls of the file that includes it
// go to libpulse.so.0's table (pulse_functions.h). Only for code that has made
// sure the library is there (pulseLibrary().missing is empty).
//
// Each name is listed twice, in TAVRIK_PULSE_FUNCTIONS and below (a macro
// cannot define macros). A call to a function missing below goes to the
// real symbol, which the tool's link rejects since the library is not
// linked; a name below that is missing there fails to compile. Headers of
// the library included after this one are already
// parsed, so the names below do not disturb their declarations.
#pragma once

#include "platform/libraries/pulse_functions.h"

#define TAVRIK_PULSE_CALL(name) (::platform::libraries::pulseLibrary().functions.name)

#define pa_bytes_to_usec TAVRIK_PULSE_CALL(pa_bytes_to_usec)
#define pa_context_connect TAVRIK_PULSE_CALL(pa_context_connect)
#define pa_context_disconnect TAVRIK_PULSE_CALL(pa_context_disconnect)
#define pa_context_errno TAVRIK_PULSE_CALL(pa_context_errno)
#define pa_context_get_server TAVRIK_PULSE_CALL(pa_context_get_server)
#define pa_context_get_server_info TAVRIK_PULSE_CALL(pa_context_get_server_info)
#define pa_context_get_source_info_by_name TAVRIK_PULSE_CALL(pa_context_get_source_info_by_name)
#define pa_context_get_source_info_list TAVRIK_PULSE_CALL(pa_context_get_source_info_list)
#define pa_context_get_state TAVRIK_PULSE_CALL(pa_context_get_state)
#define pa_context_new TAVRIK_PULSE_CALL(pa_context_new)
#define pa_context_rttime_new TAVRIK_PULSE_CALL(pa_context_rttime_new)
#define pa_context_rttime_restart TAVRIK_PULSE_CALL(pa_context_rttime_restart)
#define pa_context_set_state_callback TAVRIK_PULSE_CALL(pa_context_set_state_callback)
#define pa_context_unref TAVRIK_PULSE_CALL(pa_context_unref)
#define pa_operation_cancel TAVRIK_PULSE_CALL(pa_operation_cancel)
#define pa_operation_get_state TAVRIK_PULSE_CALL(pa_operation_get_state)
#define pa_operation_unref TAVRIK_PULSE_CALL(pa_operation_unref)
#define pa_rtclock_now TAVRIK_PULSE_CALL(pa_rtclock_now)
#define pa_stream_connect_record TAVRIK_PULSE_CALL(pa_stream_connect_record)
#define pa_stream_disconnect TAVRIK_PULSE_CALL(pa_stream_disconnect)
#define pa_stream_drop TAVRIK_PULSE_CALL(pa_stream_drop)
#define pa_stream_get_buffer_attr TAVRIK_PULSE_CALL(pa_stream_get_buffer_attr)
#define pa_stream_get_context TAVRIK_PULSE_CALL(pa_stream_get_context)
#define pa_stream_get_device_name TAVRIK_PULSE_CALL(pa_stream_get_device_name)
#define pa_stream_get_latency TAVRIK_PULSE_CALL(pa_stream_get_latency)
#define pa_stream_get_state TAVRIK_PULSE_CALL(pa_stream_get_state)
#define pa_stream_get_timing_info TAVRIK_PULSE_CALL(pa_stream_get_timing_info)
#define pa_stream_new TAVRIK_PULSE_CALL(pa_stream_new)
#define pa_stream_peek TAVRIK_PULSE_CALL(pa_stream_peek)
#define pa_stream_set_moved_callback TAVRIK_PULSE_CALL(pa_stream_set_moved_callback)
#define pa_stream_set_read_callback TAVRIK_PULSE_CALL(pa_stream_set_read_callback)
#define pa_stream_set_state_callback TAVRIK_PULSE_CALL(pa_stream_set_state_callback)
#define pa_stream_unref TAVRIK_PULSE_CALL(pa_stream_unref)
#define pa_stream_update_timing_info TAVRIK_PULSE_CALL(pa_stream_update_timing_info)
#define pa_strerror TAVRIK_PULSE_CALL(pa_strerror)
#define pa_threaded_mainloop_free TAVRIK_PULSE_CALL(pa_threaded_mainloop_free)
#define pa_threaded_mainloop_get_api TAVRIK_PULSE_CALL(pa_threaded_mainloop_get_api)
#define pa_threaded_mainloop_lock TAVRIK_PULSE_CALL(pa_threaded_mainloop_lock)
#define pa_threaded_mainloop_new TAVRIK_PULSE_CALL(pa_threaded_mainloop_new)
#define pa_threaded_mainloop_signal TAVRIK_PULSE_CALL(pa_threaded_mainloop_signal)
#define pa_threaded_mainloop_start TAVRIK_PULSE_CALL(pa_threaded_mainloop_start)
#define pa_threaded_mainloop_stop TAVRIK_PULSE_CALL(pa_threaded_mainloop_stop)
#define pa_threaded_mainloop_unlock TAVRIK_PULSE_CALL(pa_threaded_mainloop_unlock)
#define pa_threaded_mainloop_wait TAVRIK_PULSE_CALL(pa_threaded_mainloop_wait)
#define pa_timeval_age TAVRIK_PULSE_CALL(pa_timeval_age)
#define pa_usec_to_bytes TAVRIK_PULSE_CALL(pa_usec_to_bytes)
