// The microphone as Windows gives it to a desktop program: the console
// role's capture endpoint, or the one the user chose by its id, opened in
// shared mode.
#pragma once

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <string>

#include "platform/audio/capture_format.h"
#include "platform/windows/com.h"

namespace platform {

constexpr long kStatusDenied = 2;
constexpr long kStatusAuthorized = 3;
constexpr long kStatusUnknown = -1;

// What the first open of the endpoint found, made once in bounded time:
// authorized with the client ready (initialized for the tool's format, so
// that the first sample does not wait for a second open), denied when
// Windows' privacy settings keep the microphone from desktop programs, or
// unknown with `reason` naming the cause (no microphone, unplugged,
// disabled, an audio service that does not answer).
struct EndpointProbe {
  long status = kStatusUnknown;
  std::string reason;
  ComPtr<IAudioClient> client;
  CaptureFormat format{};
};
EndpointProbe& endpointProbe();

// The id the user chose (chooseCaptureDevice), or "" for the default.
const std::string& chosenCaptureDevice();

// The microphone recorded, as the lines name it: "the default microphone"
// or "the microphone \"ID\"".
std::string microphoneName();

// IMMDevice::GetId in UTF-8; "" when Windows gives none.
std::string endpointId(IMMDevice* endpoint);

// A client initialized for `format`: the probe's when it was made for that
// format (it is handed over), else one opened now. Null with `error` set
// when there is none.
ComPtr<IAudioClient> takeAudioClient(const CaptureFormat& format, std::string& error);

}  // namespace platform
