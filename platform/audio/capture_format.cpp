#include "platform/audio/capture_format.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "platform/audio/output_path.h"

namespace platform {

namespace {

// The widest range any of the sound systems we capture from accepts.
constexpr double kMaxRate = 384000;
// The refusal text below spells this limit out as "1 to 32", so the two have to change together.
constexpr std::int64_t kMaxChannels = 32;

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool isWavExtension(const std::string& extension) {
  return extension == ".wav" || extension == ".wave";
}

// Only WAV qualifies: the stop verdict counts bytes, so an empty recording
// must stay within 64 bytes (WAV: 44), and the container must hold
// little-endian 16-bit samples. Empty when `path` names a WAV file, else why not.
std::string wavPathProblem(const std::string& path) {
  const std::string name = fileName(path);
  const std::string lowered = lowerCase(name);
  const size_t dot = lowered.rfind('.');
  // ".wav" alone reads as right, yet it is a hidden file's name with no name
  // before the extension: say so, or the refusal seems to contradict itself.
  if (dot == 0 && isWavExtension(lowered)) {
    return "unsupported file name for \"" + path + "\": \"" + name +
           "\" is only an extension; give the recording a name, such as \"recording.wav\"";
  }
  if (dot == std::string::npos || dot == 0 || !isWavExtension(lowered.substr(dot))) {
    return "unsupported file type for \"" + path + "\": only .wav (or .wave) files can be recorded";
  }
  return "";
}

std::string shown(const SettingValue& value) {
  return std::visit(
      [](auto v) -> std::string {
        // Without a branch of its own a bool would reach to_string and print as 1 or 0.
        if constexpr (std::is_same_v<decltype(v), bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<decltype(v), double>) {
          char text[32];
          (void)std::snprintf(text, sizeof text, "%.17g", v);  // fits: at most 24 characters
          return text;
        } else {
          return std::to_string(v);
        }
      },
      value);
}

// Reads `key` as a T; nullopt with `error` set when it is missing or of another type.
template <typename T>
std::optional<T> entry(const Settings& settings, std::string_view key, std::string& error) {
  const auto found = settings.find(key);
  if (found == settings.end()) {
    error = std::string(key) + " is missing from the recorder settings";
    return std::nullopt;
  }
  // The stored type must match exactly, with no conversion: a sample rate given as the integer
  // 16000 instead of the double 16000.0 is refused.
  if (const T* value = std::get_if<T>(&found->second)) return *value;
  error = std::string(key) + "=" + shown(found->second) + " has the wrong type";
  return std::nullopt;
}

std::string refuse(std::string_view key, const std::string& value, std::string_view why) {
  return std::string(key) + "=" + value + " cannot be honoured: " + std::string(why);
}

bool knownKey(const std::string& key) {
  for (std::string_view known :
       {AVFormatIDKey, AVSampleRateKey, AVNumberOfChannelsKey, AVLinearPCMBitDepthKey,
        AVLinearPCMIsFloatKey, AVLinearPCMIsBigEndianKey}) {
    if (key == known) return true;
  }
  return false;
}

}  // namespace

std::optional<CaptureFormat> captureFormatFor(const std::string& path, const Settings& settings,
                                              std::string& error) {
  error = wavPathProblem(path);
  if (!error.empty()) return std::nullopt;
  for (const auto& [key, value] : settings) {
    if (!knownKey(key)) {
      error = refuse(key, shown(value), "unknown setting");
      return std::nullopt;
    }
  }
  const auto format = entry<std::uint32_t>(settings, AVFormatIDKey, error);
  const auto rate = entry<double>(settings, AVSampleRateKey, error);
  const auto channels = entry<std::int64_t>(settings, AVNumberOfChannelsKey, error);
  const auto depth = entry<std::int64_t>(settings, AVLinearPCMBitDepthKey, error);
  const auto isFloat = entry<bool>(settings, AVLinearPCMIsFloatKey, error);
  const auto bigEndian = entry<bool>(settings, AVLinearPCMIsBigEndianKey, error);
  if (!format || !rate || !channels || !depth || !isFloat || !bigEndian) return std::nullopt;

  if (*format != kAudioFormatLinearPCM) {
    error = refuse(AVFormatIDKey, std::to_string(*format), "only linear PCM is recorded");
  } else if (!(*rate >= 1 && *rate <= kMaxRate) || std::floor(*rate) != *rate) {
    error = refuse(AVSampleRateKey, shown(*rate), "not a whole rate the sound server supports");
  } else if (*channels < 1 || *channels > kMaxChannels) {
    error = refuse(AVNumberOfChannelsKey, std::to_string(*channels), "outside 1 to 32");
  } else if (*depth != 16) {
    error = refuse(AVLinearPCMBitDepthKey, std::to_string(*depth), "only 16-bit samples");
  } else if (*isFloat) {
    error = refuse(AVLinearPCMIsFloatKey, "true", "only integer samples");
  } else if (*bigEndian) {
    error = refuse(AVLinearPCMIsBigEndianKey, "true", "a WAV file holds little-endian samples");
  } else {
    return CaptureFormat{static_cast<std::uint32_t>(*rate), static_cast<std::uint8_t>(*channels),
                         SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_FILE};
  }
  return std::nullopt;
}

}  // namespace platform
