#include "platform/alsa/device.h"

#include <cerrno>
#include <cstdarg>
#include <memory>
#include <optional>

#include "platform/startup/startup_wait.h"

namespace platform {

namespace {

// alsa-lib prints its errors to fd 2 by default; they belong to us, not to
// the parent, and every call's result is checked where it is made.
void ignoreLibraryError(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/,
                        const char* /*fmt*/, ...) {}

}  // namespace

Pcm openCaptureDevice(const std::string& name, int& error) {
  snd_lib_error_set_handler(ignoreLibraryError);
  // A plugin's open can talk to a server (the pulse one does) and then
  // blocks for as long as that server hangs, SND_PCM_NONBLOCK or not: it
  // runs on a thread of its own, waited for like a server. Given up, it
  // keeps what it opens to itself.
  struct Opening {
    snd_pcm_t* pcm = nullptr;
    int error = 0;
  };
  auto opening = std::make_shared<Opening>();
  const std::optional<bool> opened = runBounded([opening, name] {
    opening->error =
        snd_pcm_open(&opening->pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    return opening->error >= 0;
  });
  if (!opened) {
    error = -ETIMEDOUT;
    return nullptr;
  }
  error = opening->error;
  if (!*opened) return nullptr;
  return Pcm(opening->pcm);
}

}  // namespace platform
