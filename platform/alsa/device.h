// ALSA's default capture device, opened for the authorization probe and
// kept for the recorder.
#pragma once

#include <memory>
#include <string>

#include "platform/libraries/alsa.h"

namespace platform {

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Opens the capture device `name` (`default`, `hw:…`, a name from the
// user's asoundrc) without blocking (a device held by another
// program answers EBUSY instead of making us wait). Null on failure, with
// the negative errno alsa-lib gave in `error`, or -ETIMEDOUT when the open
// did not return within kStartGiveUp (a stop signal meanwhile is handled
// as during any start-up wait).
Pcm openCaptureDevice(const std::string& name, int& error);

}  // namespace platform
