// alsa-lib, for the default capture device where no sound server runs, reached through a table
// filled at run time (see library.h).
#pragma once

#include <alsa/asoundlib.h>

#include "platform/libraries/library.h"

// Every libasound.so.2 function the tool calls. Declared from the library's own
// header, so the compiler checks each call against the real signature. A
// function newly called goes here and in alsa.h.
// snd_pcm_hw_params_sizeof is called by the header's snd_pcm_hw_params_alloca.
#define TAVRIK_ALSA_FUNCTIONS(X)            \
  X(snd_device_name_free_hint)              \
  X(snd_device_name_get_hint)               \
  X(snd_device_name_hint)                   \
  X(snd_lib_error_set_handler)              \
  X(snd_pcm_avail)                          \
  X(snd_pcm_close)                          \
  X(snd_pcm_delay)                          \
  X(snd_pcm_get_params)                     \
  X(snd_pcm_hw_params)                      \
  X(snd_pcm_hw_params_any)                  \
  X(snd_pcm_hw_params_set_access)           \
  X(snd_pcm_hw_params_set_buffer_time_near) \
  X(snd_pcm_hw_params_set_channels)         \
  X(snd_pcm_hw_params_set_format)           \
  X(snd_pcm_hw_params_set_period_time_near) \
  X(snd_pcm_hw_params_set_rate)             \
  X(snd_pcm_hw_params_set_rate_resample)    \
  X(snd_pcm_hw_params_sizeof)               \
  X(snd_pcm_open)                           \
  X(snd_pcm_poll_descriptors)               \
  X(snd_pcm_poll_descriptors_count)         \
  X(snd_pcm_poll_descriptors_revents)       \
  X(snd_pcm_prepare)                        \
  X(snd_pcm_readi)                          \
  X(snd_pcm_start)                          \
  X(snd_strerror)

namespace platform::libraries {

struct AlsaFunctions {
#define TAVRIK_DECLARE(name) decltype(&::name) name;
  TAVRIK_ALSA_FUNCTIONS(TAVRIK_DECLARE)
#undef TAVRIK_DECLARE
};

// libasound.so.2, opened on first call; thread-safe.
const Loaded<AlsaFunctions>& alsaLibrary();

}  // namespace platform::libraries
