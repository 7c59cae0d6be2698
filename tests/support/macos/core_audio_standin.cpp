// Stands in for Core Audio's hardware objects in the tests' Linux build of
// the macOS layer: the system object lists the devices of standin_devices.h
// and names the default input; each device answers its input streams'
// configuration, its name, its UID (new CFStrings, the caller's to
// release) and whether it is alive. Sizes are checked as the framework
// checks them. Listeners on a device's kAudioDevicePropertyDeviceIsAlive
// and on the system's default input are called, on the thread that makes
// the change, when the AudioToolbox stand-in unplugs its queue's device or
// changes the default input (standin_devices.h); removing one that was
// never added is refused.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "platform/macos/core_audio.h"
#include "tests/support/macos/standin.h"
#include "tests/support/macos/standin_devices.h"

using namespace platform::macos;

namespace {

constexpr OSStatus kBadObject = fourCharCode("!obj");
constexpr OSStatus kUnknownProperty = fourCharCode("who?");
constexpr OSStatus kBadPropertySize = fourCharCode("!siz");

constexpr std::size_t kListHead = offsetof(AudioBufferList, mBuffers);

struct Listener {
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyListenerProc proc;
  void* data;
  bool operator==(const Listener&) const = default;
};

// What changes while the tool runs, and who listens to it.
std::mutex lock;
std::set<AudioObjectID> unplugged;
AudioObjectID defaultInput = standin::kDefaultInput;
std::vector<Listener> listeners;

// Calls, outside the lock, every listener on the object's property.
void announce(AudioObjectID object, AudioObjectPropertySelector selector) {
  std::vector<Listener> called;
  {
    const std::lock_guard<std::mutex> hold(lock);
    for (const Listener& listener : listeners) {
      if (listener.object == object && listener.selector == selector) called.push_back(listener);
    }
  }
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  for (const Listener& listener : called) listener.proc(object, 1, &address, listener.data);
}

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
    case kAudioDevicePropertyDeviceIsAlive: return sizeof(UInt32);
    default: return 0;
  }
}

void fillSystem(const AudioObjectPropertyAddress& address, void* data) {
  auto* ids = static_cast<AudioObjectID*>(data);
  if (address.mSelector == kAudioHardwarePropertyDefaultInputDevice) {
    const std::lock_guard<std::mutex> hold(lock);
    *ids = defaultInput;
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
  if (address.mSelector == kAudioDevicePropertyDeviceIsAlive) {
    const std::lock_guard<std::mutex> hold(lock);
    *static_cast<UInt32*>(data) = unplugged.count(device.id) == 0 ? 1 : 0;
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

OSStatus AudioObjectAddPropertyListener(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc proc, void* data) {
  if (const OSStatus status = check(object, address); status != 0) return status;
  if (proc == nullptr) standin::refuse("a property listener without a function");
  const std::lock_guard<std::mutex> hold(lock);
  if (unplugged.count(object) != 0) return kBadObject;
  listeners.push_back({object, address->mSelector, proc, data});
  return 0;
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID object,
                                           const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc proc, void* data) {
  if (const OSStatus status = check(object, address); status != 0) return status;
  const std::lock_guard<std::mutex> hold(lock);
  const auto found = std::find(listeners.begin(), listeners.end(),
                               Listener{object, address->mSelector, proc, data});
  if (found == listeners.end()) standin::refuse("removing a property listener never added");
  listeners.erase(found);
  return 0;
}

// The AudioToolbox stand-in's hooks: its queue's device unplugged
// (announced to the device's listeners, or not: a notification Core Audio
// never sent), and the default input changed.
void standin_unplugDevice(AudioObjectID device, bool announced) {
  {
    const std::lock_guard<std::mutex> hold(lock);
    unplugged.insert(device);
  }
  if (announced) announce(device, kAudioDevicePropertyDeviceIsAlive);
}

void standin_changeDefaultInput(AudioObjectID device) {
  {
    const std::lock_guard<std::mutex> hold(lock);
    defaultInput = device;
  }
  announce(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
}
}
