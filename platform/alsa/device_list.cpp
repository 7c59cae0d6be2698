/*
 * Turns alsa-lib's PCM hints into capture devices: it checks that the library loaded, fetches the
 * hint array, filters and converts each entry, then frees the array. The load check comes first
 * because the snd_ calls go through a table that is usable only once the library is there.
 */
#include "platform/alsa/device_list.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/libraries/alsa.h"
#include "platform/text/one_line.h"

namespace platform {

namespace {

// A hint's field, "" when it has none. alsa-lib allocates it with malloc.
std::string hintField(const void* hint, const char* field) {
  char* value = snd_device_name_get_hint(hint, field);
  if (value == nullptr) return {};
  std::string text = value;
  std::free(value);
  return text;
}

}  // namespace

bool listAlsaDevices(std::vector<CaptureDevice>& devices, std::string& error) {
  if (const std::string& missing = libraries::alsaLibrary().missing; !missing.empty()) {
    error = missing;
    return false;
  }
  void** hints = nullptr;
  if (const int failed = snd_device_name_hint(-1, "pcm", &hints); failed < 0) {
    error = "ALSA lists no devices (" + oneLine(snd_strerror(failed)) + ")";
    return false;
  }
  for (void** hint = hints; *hint != nullptr; ++hint) {
    // A PCM that works in both directions has no IOID, so an empty direction is kept.
    const std::string direction = hintField(*hint, "IOID");
    if (!direction.empty() && direction != "Input") continue;  // playback only
    CaptureDevice device;
    device.id = hintField(*hint, "NAME");
    if (device.id.empty()) continue;
    // DESC often spans two lines (card, then device).
    device.name = oneLine(hintField(*hint, "DESC"));
    if (device.name.empty()) device.name = device.id;
    device.isDefault = device.id == "default";
    // Appends, so entries already in the caller's vector stay.
    devices.push_back(std::move(device));
  }
  snd_device_name_free_hint(hints);
  return true;
}

}  // namespace platform
