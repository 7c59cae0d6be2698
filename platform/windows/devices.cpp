// Capture devices on Windows: the capture endpoints that are present and
// enabled, by the ids and the names Windows' sound settings use, and the
// one the user chose (endpoint.cpp opens it).
#include <mmdeviceapi.h>

#include <optional>

#include "platform/platform.h"
#include "platform/startup/startup_wait.h"
#include "platform/windows/audio_client.h"
#include "platform/windows/com.h"
#include "platform/windows/endpoint.h"
#include "platform/windows/text.h"

namespace platform {

namespace {

// PKEY_Device_FriendlyName (functiondiscoverykeys_devpkey.h), the name the
// sound settings show ("Microphone (USB Audio Device)"), defined here so
// that no GUID library is needed.
const PROPERTYKEY kFriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

std::string& chosen() {
  static std::string id;  // set on the main thread before the recorder starts
  return id;
}

// The listing a thread of runBounded fills; left to it when it is given up.
struct Listing {
  std::vector<CaptureDevice> devices;
  std::string error;
  bool listed = false;
};

std::string friendlyName(IMMDevice* endpoint) {
  ComPtr<IPropertyStore> properties;
  if (FAILED(endpoint->OpenPropertyStore(STGM_READ, properties.put()))) return {};
  PROPVARIANT value;
  PropVariantInit(&value);
  std::string name;
  if (SUCCEEDED(properties->GetValue(kFriendlyName, &value)) && value.vt == VT_LPWSTR &&
      value.pwszVal != nullptr) {
    name = toUtf8(value.pwszVal);
  }
  (void)PropVariantClear(&value);  // frees the string; cannot fail for VT_LPWSTR
  return name;
}

bool fail(std::string& error, const std::string& what, HRESULT result) {
  error = what + " (" + hresultText(result) + ")";
  return false;
}

// Lists on the calling thread.
bool list(Listing& listing) {
  if (!joinComApartment(listing.error)) return false;
  ComPtr<IMMDeviceEnumerator> devices;
  HRESULT result = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                    __uuidof(IMMDeviceEnumerator), devices.putVoid());
  if (FAILED(result)) return fail(listing.error, "cannot reach the Windows audio service", result);
  // No default (no microphone at all) is no failure: the list is empty.
  ComPtr<IMMDevice> fallback;
  std::string defaultId;
  if (SUCCEEDED(wasapi::defaultCaptureEndpoint(devices.get(), fallback.put()))) {
    defaultId = endpointId(fallback.get());
  }
  ComPtr<IMMDeviceCollection> endpoints;
  result = wasapi::activeCaptureEndpoints(devices.get(), endpoints.put());
  if (FAILED(result)) return fail(listing.error, "cannot list the microphones", result);
  UINT count = 0;
  result = endpoints->GetCount(&count);
  if (FAILED(result)) return fail(listing.error, "cannot list the microphones", result);
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> endpoint;
    if (FAILED(endpoints->Item(i, endpoint.put()))) continue;  // gone since the count
    const std::string id = endpointId(endpoint.get());
    if (id.empty()) continue;
    // Windows has no mark for an endpoint that records an output (Stereo Mix).
    listing.devices.push_back({id, friendlyName(endpoint.get()), id == defaultId, false});
  }
  return true;
}

}  // namespace

bool listCaptureDevices(std::vector<CaptureDevice>& devices, std::string& error) {
  auto* listing = new Listing;  // left to a thread that is given up
  const std::optional<bool> answered = runBounded([listing] {
    listing->listed = list(*listing);
    return true;
  });
  if (!answered) {
    error = "the Windows audio service did not answer within " + startGiveUpText();
    return false;
  }
  const bool listed = listing->listed;
  devices = std::move(listing->devices);
  error = std::move(listing->error);
  delete listing;
  return listed;
}

void chooseCaptureDevice(const std::string& id) { chosen() = id; }

const std::string& chosenCaptureDevice() { return chosen(); }

std::string endpointId(IMMDevice* endpoint) {
  LPWSTR id = nullptr;
  if (FAILED(endpoint->GetId(&id)) || id == nullptr) return {};
  std::string utf8 = toUtf8(id);
  CoTaskMemFree(id);
  return utf8;
}

}  // namespace platform
