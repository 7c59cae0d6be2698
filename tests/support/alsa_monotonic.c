/* Preloaded into the latent test microphone's daemon only (testmic.sh
 * --source latent). PulseAudio's ALSA source dates each position report
 * with the PCM's status timestamp and compares it with the monotonic
 * clock; a kernel PCM's timestamps are monotonic, but a plugin PCM (here
 * ALSA's pulse plugin, which stands in for the sound card) keeps alsa-lib's
 * default, the wall clock, and the source then reports a latency of about
 * 2^63 us. Asking for monotonic timestamps, as a kernel PCM gives them,
 * makes the source report the audio its buffer really holds.
 * Declared by hand so that no ALSA development headers are needed. */
#define _GNU_SOURCE
#include <dlfcn.h>

typedef struct snd_pcm snd_pcm_t;
typedef struct snd_pcm_sw_params snd_pcm_sw_params_t;
enum { TSTAMP_TYPE_MONOTONIC = 1 };

int snd_pcm_sw_params(snd_pcm_t* pcm, snd_pcm_sw_params_t* params) {
  typedef int (*apply_fn)(snd_pcm_t*, snd_pcm_sw_params_t*);
  typedef int (*set_type_fn)(snd_pcm_t*, snd_pcm_sw_params_t*, int);
  /* alsa-lib is loaded by the module that calls us, privately (RTLD_LOCAL),
   * so it is looked up by name rather than with RTLD_NEXT. */
  void* alsa = dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD);
  if (alsa == 0) return -1;
  apply_fn apply = (apply_fn)dlsym(alsa, "snd_pcm_sw_params");
  set_type_fn setType = (set_type_fn)dlsym(alsa, "snd_pcm_sw_params_set_tstamp_type");
  dlclose(alsa);
  if (apply == 0) return -1;
  if (setType != 0) setType(pcm, params, TSTAMP_TYPE_MONOTONIC);
  return apply(pcm, params);
}
