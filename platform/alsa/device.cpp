#include "platform/alsa/device.h"

#include <cstdarg>

namespace platform {

namespace {

// alsa-lib prints its errors to fd 2 by default; they belong to us, not to
// the parent, and every call's result is checked where it is made.
void ignoreLibraryError(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/,
                        const char* /*fmt*/, ...) {}

}  // namespace

Pcm openDefaultCaptureDevice(int& error) {
  snd_lib_error_set_handler(ignoreLibraryError);
  snd_pcm_t* pcm = nullptr;
  error = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (error < 0) return nullptr;
  return Pcm(pcm);
}

}  // namespace platform
