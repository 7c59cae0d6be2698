/*
 * Registers one callback for two Core Audio properties, the device's liveness and the system's
 * default input, and takes a notification only as a cue to ask again. whyGone() does the asking
 * from the current state, so a listener and a direct caller get their answer the same way. Two
 * flags carry from begin() to end() which listeners were really added.
 */
#include "platform/macos/device_watch.h"

#include "platform/macos/devices.h"
#include "platform/macos/frameworks.h"

namespace platform::macos {

namespace {

const AudioObjectPropertyAddress kAlive{kAudioDevicePropertyDeviceIsAlive,
                                        kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
const AudioObjectPropertyAddress kDefaultInput{kAudioHardwarePropertyDefaultInputDevice,
                                               kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};

const HardwareFunctions& coreAudio() { return hardware().functions; }

}  // namespace

DeviceWatch::DeviceWatch(AudioObjectID device, bool followsDefault, Lost lost)
    : device_(device), followsDefault_(followsDefault), lost_(std::move(lost)) {}

DeviceWatch::~DeviceWatch() { end(); }

void DeviceWatch::begin() {
  // Both flags stay false on this path, so end() has nothing to remove.
  if (device_ == kAudioObjectUnknown) return;
  onDevice_ = coreAudio().AudioObjectAddPropertyListener(device_, &kAlive, onChange, this) == 0;
  if (followsDefault_) {
    // The default input is a property of the system object, not of the device, hence a second
    // registration.
    onSystem_ = coreAudio().AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDefaultInput,
                                                           onChange, this) == 0;
  }
}

void DeviceWatch::end() {
  if (onDevice_) {
    (void)coreAudio().AudioObjectRemovePropertyListener(device_, &kAlive, onChange, this);
  }
  if (onSystem_) {
    (void)coreAudio().AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDefaultInput,
                                                        onChange, this);
  }
  // Cleared so that the destructor, running after an explicit end(), does not remove the listeners
  // twice.
  onDevice_ = onSystem_ = false;
}

std::string DeviceWatch::whyGone() const {
  if (device_ == kAudioObjectUnknown) return {};
  // A device that was removed has no object any more: its question fails.
  UInt32 alive = 0;
  UInt32 size = sizeof alive;
  if (coreAudio().AudioObjectGetPropertyData(device_, &kAlive, 0, nullptr, &size, &alive) != 0 ||
      alive == 0) {
    return "the microphone went away (Core Audio says its device is no longer alive)";
  }
  // A default that cannot be read says nothing of a change.
  if (followsDefault_) {
    const AudioObjectID now = defaultInputDevice();
    // Watching device 52: a default of 60 is a loss, while 52 or 0 (unreadable) falls through to
    // the empty answer.
    if (now != kAudioObjectUnknown && now != device_) {
      return "the microphone went away (the system's default input changed to another device)";
    }
  }
  return {};
}

OSStatus DeviceWatch::onChange(AudioObjectID /*object*/, UInt32 /*count*/,
                               const AudioObjectPropertyAddress* /*addresses*/, void* self) {
  const auto& watch = *static_cast<const DeviceWatch*>(self);
  // A change that leaves the device usable gives an empty reason and is not reported.
  if (const std::string reason = watch.whyGone(); !reason.empty()) watch.lost_(reason);
  return 0;
}

}  // namespace platform::macos
