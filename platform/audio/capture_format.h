// The one place where the recorder decides what it writes: the container
// from the path, the sample format from the settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace platform {

// Interleaved native-endian 16-bit integer samples at `rate`, which the sound
// system converts to from whatever the microphone delivers.
struct CaptureFormat {
  std::uint32_t rate;     // frames per second
  std::uint8_t channels;  // samples per frame
  int fileFormat;         // libsndfile container and encoding

  std::size_t frameBytes() const { return channels * sizeof(std::int16_t); }
  std::size_t bytesFor(std::uint64_t usec) const {
    return static_cast<std::size_t>(usec * rate / 1000000) * frameBytes();
  }
};

// The format for `path` and `settings`, or nullopt with `error` naming the
// extension or the setting that cannot be honoured.
std::optional<CaptureFormat> captureFormatFor(const std::string& path, const Settings& settings,
                                              std::string& error);

}  // namespace platform
