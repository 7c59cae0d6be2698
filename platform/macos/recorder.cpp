// The recorder's macOS part: the default microphone, or the one chosen by
// its UID, through an AudioToolbox input queue.
#include <memory>

#include "platform/macos/audio_queue_capture.h"
#include "platform/macos/devices.h"
#include "platform/macos/frameworks.h"
#include "platform/recorder/system_capture.h"

namespace platform {

// The file is written by our own writer: nothing to load for it.
bool systemCanWrite(std::string& /*error*/) { return true; }

std::unique_ptr<Capture> openCapture(const CaptureFormat& format, const std::string& path,
                                     InterruptionHandler onInterrupted, std::string& error) {
  // Without the consent service the microphone's answer is unknown, and
  // without AudioToolbox there is nothing to record with.
  if (std::string missing = macos::missingFrameworks(); !missing.empty()) {
    error = std::move(missing);
    return nullptr;
  }
  const std::string& uid = macos::chosenDeviceUid();
  if (!uid.empty() && !macos::inputDeviceExists(uid, error)) return nullptr;
  return std::make_unique<AudioQueueCapture>(format, path, uid, onInterrupted);
}

// A queue that delivers exact zeros is what macOS gives a process it does
// not let hear the microphone (the editor that started us lacks access)
// and what a muted input sounds like: nothing a microphone records.
std::string silenceCauseOf(const Capture& /*capture*/) {
  return "every sample is exactly zero: macOS delivered silence, as it does when the editor that "
         "started the tool has not been granted microphone access, or when the input is muted";
}

}  // namespace platform
