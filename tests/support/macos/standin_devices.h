// What the Core Audio, CoreFoundation and AudioToolbox stand-ins share: the
// devices of the stand-in Mac, and the CFString they are named in.
//   TAVRIK_STANDIN_VANISHING_UID   this device is listed, but gone by the
//                                  time a queue is pointed at it (unplugged)
// The Core Audio stand-in keeps what changes (a device unplugged, the
// default input) and tells its listeners; the AudioToolbox stand-in, whose
// queue's device it is, makes the changes.
#pragma once

#include <string>

#include "platform/macos/core_audio.h"

// A CFString as far as the stand-ins look at it: its UTF-8 text and the
// references to it (the last CFRelease frees it).
struct platform::macos::OpaqueCFString {
  std::string text;
  int references = 1;
};

namespace standin {

struct Device {
  platform::macos::AudioObjectID id;
  const char* uid;
  const char* name;
  platform::macos::UInt32 inputChannels;  // 0: an output alone
  double toneHz;                          // what its microphone hears
};

// Two microphones (the built-in one the default input), and speakers.
inline constexpr Device kDevices[] = {
    {40, "BuiltInMicrophoneDevice", "MacBook Pro Microphone", 1, 440},
    {41,
     "AppleUSBAudioEngine:R\xC3\xB8"
     "de:Podcast \"Q\" 2:1",
     "Podcast Mic \xE2\x80\x9EStudio\xE2\x80\x9C \xE2\x80\x93 Gr\xC3\xB6\xC3\x9F"
     "e",
     2, 660},
    {42, "BuiltInSpeakerDevice", "MacBook Pro Speakers", 0, 0},
};
inline constexpr platform::macos::AudioObjectID kDefaultInput = 40;
inline constexpr platform::macos::AudioObjectID kOtherInput = 41;

inline const Device* deviceWithId(platform::macos::AudioObjectID id) {
  for (const Device& device : kDevices) {
    if (device.id == id) return &device;
  }
  return nullptr;
}

inline const Device* deviceWithUid(const std::string& uid) {
  for (const Device& device : kDevices) {
    if (uid == device.uid) return &device;
  }
  return nullptr;
}

}  // namespace standin

extern "C" {
// The device is gone: its kAudioDevicePropertyDeviceIsAlive is 0 from now
// on, and its listeners are told unless `announced` is false.
void standin_unplugDevice(platform::macos::AudioObjectID device, bool announced);
// The system's default input is `device` from now on; its listeners are told.
void standin_changeDefaultInput(platform::macos::AudioObjectID device);
}
