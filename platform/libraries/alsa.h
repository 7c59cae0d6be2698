// Include this instead of <alsa/asoundlib.h>: the calls of the file that includes it
// go to libasound.so.2's table (alsa_functions.h). Only for code that has made
// sure the library is there (alsaLibrary().missing is empty).
//
// Each name is listed twice, in TAVRIK_ALSA_FUNCTIONS and below (a macro
// cannot define macros). A call to a function missing below goes to the
// real symbol, which the tool's link rejects since the library is not
// linked; a name below that is missing there fails to compile. Headers of
// the library included after this one are already
// parsed, so the names below do not disturb their declarations.
#pragma once

#include "platform/libraries/alsa_functions.h"

#define TAVRIK_ALSA_CALL(name) (::platform::libraries::alsaLibrary().functions.name)

#define snd_device_name_free_hint TAVRIK_ALSA_CALL(snd_device_name_free_hint)
#define snd_device_name_get_hint TAVRIK_ALSA_CALL(snd_device_name_get_hint)
#define snd_device_name_hint TAVRIK_ALSA_CALL(snd_device_name_hint)
#define snd_lib_error_set_handler TAVRIK_ALSA_CALL(snd_lib_error_set_handler)
#define snd_pcm_avail TAVRIK_ALSA_CALL(snd_pcm_avail)
#define snd_pcm_close TAVRIK_ALSA_CALL(snd_pcm_close)
#define snd_pcm_delay TAVRIK_ALSA_CALL(snd_pcm_delay)
#define snd_pcm_get_params TAVRIK_ALSA_CALL(snd_pcm_get_params)
#define snd_pcm_hw_params TAVRIK_ALSA_CALL(snd_pcm_hw_params)
#define snd_pcm_hw_params_any TAVRIK_ALSA_CALL(snd_pcm_hw_params_any)
#define snd_pcm_hw_params_set_access TAVRIK_ALSA_CALL(snd_pcm_hw_params_set_access)
#define snd_pcm_hw_params_set_buffer_time_near \
  TAVRIK_ALSA_CALL(snd_pcm_hw_params_set_buffer_time_near)
#define snd_pcm_hw_params_set_channels TAVRIK_ALSA_CALL(snd_pcm_hw_params_set_channels)
#define snd_pcm_hw_params_set_format TAVRIK_ALSA_CALL(snd_pcm_hw_params_set_format)
#define snd_pcm_hw_params_set_period_time_near \
  TAVRIK_ALSA_CALL(snd_pcm_hw_params_set_period_time_near)
#define snd_pcm_hw_params_set_rate TAVRIK_ALSA_CALL(snd_pcm_hw_params_set_rate)
#define snd_pcm_hw_params_set_rate_resample TAVRIK_ALSA_CALL(snd_pcm_hw_params_set_rate_resample)
#define snd_pcm_hw_params_sizeof TAVRIK_ALSA_CALL(snd_pcm_hw_params_sizeof)
#define snd_pcm_open TAVRIK_ALSA_CALL(snd_pcm_open)
#define snd_pcm_poll_descriptors TAVRIK_ALSA_CALL(snd_pcm_poll_descriptors)
#define snd_pcm_poll_descriptors_count TAVRIK_ALSA_CALL(snd_pcm_poll_descriptors_count)
#define snd_pcm_poll_descriptors_revents TAVRIK_ALSA_CALL(snd_pcm_poll_descriptors_revents)
#define snd_pcm_prepare TAVRIK_ALSA_CALL(snd_pcm_prepare)
#define snd_pcm_readi TAVRIK_ALSA_CALL(snd_pcm_readi)
#define snd_pcm_start TAVRIK_ALSA_CALL(snd_pcm_start)
#define snd_strerror TAVRIK_ALSA_CALL(snd_strerror)
