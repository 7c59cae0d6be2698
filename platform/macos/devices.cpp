// Capture devices on macOS: Core Audio's hardware object lists every device
// by its AudioObjectID; those with input channels are microphones, named by
// their kAudioObjectPropertyName and identified by their UID, which stays
// the same across runs and reboots. The queue records a chosen one by that
// UID (audio_queue_capture.cpp).
#include "platform/macos/devices.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/macos/frameworks.h"
#include "platform/platform.h"
#include "platform/startup/startup_wait.h"

namespace platform {

namespace {

using macos::AudioObjectID;
using macos::AudioObjectPropertyAddress;
using macos::OSStatus;
using macos::UInt32;

std::string chosenUid;  // main thread, before the recorder starts

const macos::HardwareFunctions& coreAudio() { return macos::hardware().functions; }

AudioObjectPropertyAddress globalAddress(macos::AudioObjectPropertySelector selector) {
  return {selector, macos::kAudioObjectPropertyScopeGlobal, macos::kAudioObjectPropertyElementMain};
}

std::string listingFailure(const char* what, OSStatus status) {
  return std::string("cannot list the microphones: AudioObjectGetPropertyData(") + what +
         ") failed with OSStatus " + std::to_string(status);
}

// UTF-8 of a CFString, or nothing when it cannot be converted.
bool readString(macos::CFStringRef string, std::string& text) {
  const macos::CFIndex most =
      coreAudio().CFStringGetMaximumSizeForEncoding(coreAudio().CFStringGetLength(string),
                                                    macos::kCFStringEncodingUTF8) +
      1;  // the NUL
  std::string buffer(static_cast<std::size_t>(most), '\0');
  if (coreAudio().CFStringGetCString(string, buffer.data(), most, macos::kCFStringEncodingUTF8) ==
      0) {
    return false;
  }
  buffer.resize(std::strlen(buffer.c_str()));
  text = std::move(buffer);
  return true;
}

// A device's name or UID: a CFString that is ours to release.
bool stringProperty(AudioObjectID device, macos::AudioObjectPropertySelector selector,
                    std::string& text) {
  const AudioObjectPropertyAddress address = globalAddress(selector);
  macos::CFStringRef value = nullptr;
  UInt32 size = sizeof value;
  if (coreAudio().AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &value) != 0 ||
      value == nullptr) {
    return false;
  }
  const bool read = readString(value, text);
  coreAudio().CFRelease(value);
  return read;
}

// The channels of the device's input streams; 0 for an output-only device.
UInt32 inputChannels(AudioObjectID device) {
  const AudioObjectPropertyAddress address{macos::kAudioDevicePropertyStreamConfiguration,
                                           macos::kAudioDevicePropertyScopeInput,
                                           macos::kAudioObjectPropertyElementMain};
  constexpr std::size_t kHead = offsetof(macos::AudioBufferList, mBuffers);
  UInt32 size = 0;
  if (coreAudio().AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != 0 ||
      size < kHead) {
    return 0;
  }
  // A list of any length, aligned as the structure is.
  std::vector<std::uint64_t> storage((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* list = reinterpret_cast<macos::AudioBufferList*>(storage.data());
  if (coreAudio().AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, list) != 0 ||
      size < kHead) {
    return 0;
  }
  const macos::AudioBuffer* buffers = list->mBuffers;
  const std::size_t room = (size - kHead) / sizeof(macos::AudioBuffer);
  UInt32 channels = 0;
  for (std::size_t i = 0; i < list->mNumberBuffers && i < room; ++i) {
    channels += buffers[i].mNumberChannels;
  }
  return channels;
}

bool deviceIds(std::vector<AudioObjectID>& ids, std::string& error) {
  const AudioObjectPropertyAddress address = globalAddress(macos::kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  OSStatus status = coreAudio().AudioObjectGetPropertyDataSize(macos::kAudioObjectSystemObject,
                                                               &address, 0, nullptr, &size);
  if (status != 0) {
    error = listingFailure("kAudioHardwarePropertyDevices", status);
    return false;
  }
  ids.assign(size / sizeof(AudioObjectID), macos::kAudioObjectUnknown);
  size = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
  status = coreAudio().AudioObjectGetPropertyData(macos::kAudioObjectSystemObject, &address, 0,
                                                  nullptr, &size, ids.data());
  if (status != 0) {
    error = listingFailure("kAudioHardwarePropertyDevices", status);
    return false;
  }
  ids.resize(size / sizeof(AudioObjectID));  // devices may have gone in between
  return true;
}

}  // namespace

namespace macos {

AudioObjectID defaultInputDevice() {
  if (!macos::hardware().missing.empty()) return kAudioObjectUnknown;
  const AudioObjectPropertyAddress address =
      globalAddress(macos::kAudioHardwarePropertyDefaultInputDevice);
  AudioObjectID device = macos::kAudioObjectUnknown;
  UInt32 size = sizeof device;
  if (coreAudio().AudioObjectGetPropertyData(macos::kAudioObjectSystemObject, &address, 0, nullptr,
                                             &size, &device) != 0) {
    return macos::kAudioObjectUnknown;
  }
  return device;
}

AudioObjectID inputDeviceWithUid(const std::string& uid) {
  if (!macos::hardware().missing.empty()) return kAudioObjectUnknown;
  std::vector<AudioObjectID> ids;
  std::string error;
  if (!deviceIds(ids, error)) return kAudioObjectUnknown;
  for (const AudioObjectID id : ids) {
    std::string text;
    if (inputChannels(id) > 0 && stringProperty(id, kAudioDevicePropertyDeviceUID, text) &&
        text == uid) {
      return id;
    }
  }
  return kAudioObjectUnknown;
}

}  // namespace macos

namespace {

// Runs on runBounded's thread. A device that goes away while it is read is
// left out.
bool listNow(std::vector<CaptureDevice>& devices, std::string& error) {
  std::vector<AudioObjectID> ids;
  if (!deviceIds(ids, error)) return false;
  const AudioObjectID byDefault = macos::defaultInputDevice();
  for (const AudioObjectID id : ids) {
    if (inputChannels(id) == 0) continue;
    CaptureDevice device;
    if (!stringProperty(id, macos::kAudioDevicePropertyDeviceUID, device.id) ||
        !stringProperty(id, macos::kAudioObjectPropertyName, device.name)) {
      continue;
    }
    device.isDefault = id == byDefault;
    devices.push_back(std::move(device));
  }
  return true;
}

struct Listing {
  std::vector<CaptureDevice> devices;
  std::string error;
};

}  // namespace

// The audio service's calls can hang as a sound server can: asked on a
// thread of their own, within start-up's bounds.
bool listCaptureDevices(std::vector<CaptureDevice>& devices, std::string& error) {
  if (const std::string& missing = macos::hardware().missing; !missing.empty()) {
    error = missing;
    return false;
  }
  auto listing = std::make_shared<Listing>();  // the thread may outlive the wait
  const std::optional<bool> listed =
      runBounded([listing] { return listNow(listing->devices, listing->error); });
  if (!listed) {
    error = "the macOS audio service did not answer within " + startGiveUpText();
    return false;
  }
  if (!*listed) {
    error = listing->error;
    return false;
  }
  devices = std::move(listing->devices);
  return true;
}

void chooseCaptureDevice(const std::string& id) { chosenUid = id; }

namespace macos {

const std::string& chosenDeviceUid() { return chosenUid; }

bool inputDeviceExists(const std::string& uid, std::string& error) {
  std::vector<CaptureDevice> devices;
  if (!listCaptureDevices(devices, error)) return false;
  for (const CaptureDevice& device : devices) {
    if (device.id == uid) return true;
  }
  error = "the microphone \"" + uid + "\" does not exist (no input device has that UID)";
  return false;
}

}  // namespace macos

}  // namespace platform
