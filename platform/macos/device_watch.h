// Whether the device a queue records is still there: Core Audio's word on
// it, heard as it changes (listeners on the device and, for the default
// input, on the system object) and asked when the queue has gone quiet. A
// queue whose device is unplugged, or whose default input changes, may
// neither stop running nor say anything: it goes quiet, or follows the new
// default and records another microphone.
#pragma once

#include <functional>
#include <string>

#include "platform/macos/core_audio.h"

namespace platform::macos {

class DeviceWatch {
 public:
  using Lost = std::function<void(const std::string& reason)>;

  // Watches `device`; with `followsDefault` (the queue records the default
  // input) the default input must stay `device` too. `lost` runs on Core
  // Audio's thread with the reason, each time a change leaves the device
  // gone; kAudioObjectUnknown watches nothing.
  DeviceWatch(AudioObjectID device, bool followsDefault, Lost lost);
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;
  ~DeviceWatch();

  // Adds the listeners. One that Core Audio refuses (the device gone
  // already) leaves whyGone() to find it out.
  void begin();
  // Removes them. A call of `lost` under way may still finish: what it
  // reaches must outlive the watch.
  void end();

  // Why the device can no longer be recorded; empty while it can.
  std::string whyGone() const;

 private:
  static OSStatus onChange(AudioObjectID object, UInt32 count,
                           const AudioObjectPropertyAddress* addresses, void* self);

  AudioObjectID device_;
  bool followsDefault_;
  Lost lost_;
  bool onDevice_ = false;  // the listeners added, removed by end()
  bool onSystem_ = false;
};

}  // namespace platform::macos
