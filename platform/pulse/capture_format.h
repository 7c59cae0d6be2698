// The one place where the recorder decides what it writes: the container
// from the path, the sample format from the settings.
#pragma once

#include <pulse/sample.h>

#include <optional>
#include <string>

#include "platform/platform.h"

namespace platform {

struct CaptureFormat {
  pa_sample_spec sample;  // what the server delivers (it resamples to this)
  int fileFormat;         // libsndfile container and encoding
};

// The format for `path` and `settings`, or nullopt with `error` naming the
// extension or the setting that cannot be honoured.
std::optional<CaptureFormat> captureFormatFor(const std::string& path, const Settings& settings,
                                              std::string& error);

}  // namespace platform
