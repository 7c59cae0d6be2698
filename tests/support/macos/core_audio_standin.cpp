// Stands in for Core Audio's hardware objects in the tests' Linux build of
// the macOS layer: the system object lists the devices of standin_devices.h
// and names the default input; each device answers its input streams'
// configuration, its name and its UID (new CFStrings, the caller's to
// release). Sizes are checked as the framework checks them.
#include <cstddef>
#include <cstring>

#include "platform/macos/core_audio.h"
#include "tests/support/macos/standin.h"
#include "tests/support/macos/standin_devices.h"

using namespace platform::macos;

namespace {

constexpr OSStatus kBadObject = fourCharCode("!obj");
constexpr OSStatus kUnknownProperty = fourCharCode("who?");
constexpr OSStatus kBadPropertySize = fourCharCode("!siz");

constexpr std::size_t kListHead = offsetof(AudioBufferList, mBuffers);

// The property's size, or 0 when the object does not have it.
UInt32 sizeOf(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  if (object == kAudioObjectSystemObject) {
    if (address.mSelector == kAudioHardwarePropertyDevices)
      return sizeof standin::kDevices / sizeof standin::kDevices[0] * sizeof(AudioObjectID);
    if (address.mSelector == kAudioHardwarePropertyDefaultInputDevice) return sizeof(AudioObjectID);
    return 0;
  }
  const standin::Device* device = standin::deviceWithId(object);
  if (device == nullptr) return 0;
  switch (address.mSelector) {
    case kAudioDevicePropertyStreamConfiguration:
      if (address.mScope != kAudioDevicePropertyScopeInput) return kListHead;
      return static_cast<UInt32>(kListHead + (device->inputChannels > 0 ? sizeof(AudioBuffer) : 0));
    case kAudioObjectPropertyName:
    case kAudioDevicePropertyDeviceUID: return sizeof(CFStringRef);
    default: return 0;
  }
}

void fillSystem(const AudioObjectPropertyAddress& address, void* data) {
  auto* ids = static_cast<AudioObjectID*>(data);
  if (address.mSelector == kAudioHardwarePropertyDefaultInputDevice) {
    *ids = standin::kDefaultInput;
    return;
  }
  for (const standin::Device& device : standin::kDevices) *ids++ = device.id;
}

void fillDevice(const standin::Device& device, const AudioObjectPropertyAddress& address,
                void* data) {
  if (address.mSelector == kAudioDevicePropertyStreamConfiguration) {
    auto* list = static_cast<AudioBufferList*>(data);
    const bool input = address.mScope == kAudioDevicePropertyScopeInput && device.inputChannels > 0;
    list->mNumberBuffers = input ? 1 : 0;
    if (input) list->mBuffers[0] = AudioBuffer{device.inputChannels, 0, nullptr};
    return;
  }
  const char* text = address.mSelector == kAudioObjectPropertyName ? device.name : device.uid;
  *static_cast<CFStringRef*>(data) = new OpaqueCFString{text};
}

OSStatus check(AudioObjectID object, const AudioObjectPropertyAddress* address) {
  if (address == nullptr) standin::refuse("a property query without an address");
  if (object != kAudioObjectSystemObject && standin::deviceWithId(object) == nullptr) {
    return kBadObject;
  }
  if (address->mElement != kAudioObjectPropertyElementMain) return kUnknownProperty;
  return sizeOf(object, *address) == 0 ? kUnknownProperty : 0;
}

}  // namespace

extern "C" {

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address,
                                        UInt32 /*qualifierSize*/, const void* /*qualifier*/,
                                        UInt32* size) {
  if (const OSStatus status = check(object, address); status != 0) return status;
  *size = sizeOf(object, *address);
  return 0;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 /*qualifierSize*/, const void* /*qualifier*/,
                                    UInt32* size, void* data) {
  if (const OSStatus status = check(object, address); status != 0) return status;
  if (size == nullptr || data == nullptr) standin::refuse("a property query without room");
  const UInt32 needed = sizeOf(object, *address);
  if (*size < needed) return kBadPropertySize;
  *size = needed;
  if (object == kAudioObjectSystemObject) {
    fillSystem(*address, data);
  } else {
    fillDevice(*standin::deviceWithId(object), *address, data);
  }
  return 0;
}
}
