#include "platform/windows/endpoint.h"

#include <mmdeviceapi.h>
#include <sndfile.h>

#include "platform/startup/startup_wait.h"
#include "platform/windows/audio_client.h"
#include "platform/windows/text.h"

namespace platform {

namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// The audio engine's buffer for us: room for the capture thread, or a
// sound server that stalls and then delivers what it held at once (a
// loaded machine, up to a second), to be late by this much before audio
// is lost (under Wine, a 200 ms buffer lost all but 270 ms of a 1 s
// stall). It adds no delay, each period's packet is signalled as soon as
// it is captured.
constexpr REFERENCE_TIME kBufferHns = 2000 * 10000;

// The format the tool records (capture/recorder_start.cpp): the probe's
// client is made for it.
constexpr CaptureFormat kToolFormat{16000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_FILE};

WAVEFORMATEX waveFormat(const CaptureFormat& format) {
  WAVEFORMATEX wave{};
  wave.wFormatTag = WAVE_FORMAT_PCM;
  wave.nChannels = format.channels;
  wave.nSamplesPerSec = format.rate;
  wave.wBitsPerSample = 16;
  wave.nBlockAlign = static_cast<WORD>(format.frameBytes());
  wave.nAvgBytesPerSec = format.rate * wave.nBlockAlign;
  return wave;
}

// The status an open that failed with `result` means, and why.
void refused(EndpointProbe& probe, HRESULT result, const std::string& what) {
  const std::string code = " (" + hresultText(result) + ")";
  if (result == E_ACCESSDENIED) {
    probe.status = kStatusDenied;
    probe.reason = "Windows refused access to the microphone" + code;
  } else if (result == kNotFound) {
    probe.reason = "no microphone: Windows has no default recording device" + code;
  } else if (result == AUDCLNT_E_DEVICE_INVALIDATED) {
    probe.reason = microphoneName() + " is unplugged or disabled" + code;
  } else if (result == AUDCLNT_E_DEVICE_IN_USE) {
    probe.reason = microphoneName() + " is in use by another program in exclusive mode" + code;
  } else if (result == AUDCLNT_E_SERVICE_NOT_RUNNING) {
    probe.reason = "the Windows audio service is not running" + code;
  } else {
    probe.reason = what + code;
  }
}

// The chosen endpoint, pinned by its id: never another one. Null with
// `reason` set when there is no such microphone.
ComPtr<IMMDevice> chosenEndpoint(IMMDeviceEnumerator* devices, std::string& reason) {
  const std::string& id = chosenCaptureDevice();
  const std::string missing = "the microphone \"" + id + "\" does not exist (";
  ComPtr<IMMDevice> endpoint;
  HRESULT result = wasapi::endpointById(devices, toUtf16(id), endpoint.put());
  if (FAILED(result)) {
    reason = missing + "Windows has no audio device with that id, " + hresultText(result) + ")";
    return {};
  }
  // GetDevice also finds playback endpoints and absent ones.
  ComPtr<IMMEndpoint> kind;
  EDataFlow flow = eCapture;
  result = endpoint->QueryInterface(__uuidof(IMMEndpoint), kind.putVoid());
  if (SUCCEEDED(result)) result = kind->GetDataFlow(&flow);
  if (SUCCEEDED(result) && flow != eCapture) {
    reason = missing + "that id is a playback device)";
    return {};
  }
  DWORD state = 0;
  result = endpoint->GetState(&state);
  if (SUCCEEDED(result) && state != DEVICE_STATE_ACTIVE) {
    reason = missing + "it is unplugged or disabled)";
    return {};
  }
  return endpoint;
}

// Opens the chosen or the default endpoint for `format`, on the calling thread.
void open(EndpointProbe& probe, const CaptureFormat& format) {
  probe.format = format;
  if (!joinComApartment(probe.reason)) return;
  ComPtr<IMMDeviceEnumerator> devices;
  HRESULT result = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                    __uuidof(IMMDeviceEnumerator), devices.putVoid());
  if (FAILED(result)) return refused(probe, result, "cannot reach the Windows audio service");
  ComPtr<IMMDevice> endpoint;
  if (chosenCaptureDevice().empty()) {
    result = wasapi::defaultCaptureEndpoint(devices.get(), endpoint.put());
    if (FAILED(result)) return refused(probe, result, "cannot find the default microphone");
  } else {
    endpoint = chosenEndpoint(devices.get(), probe.reason);
    if (!endpoint) return;
  }
  ComPtr<IAudioClient> client;
  result = wasapi::activate(endpoint.get(), client.put());
  if (FAILED(result)) return refused(probe, result, "cannot open " + microphoneName());
  result = wasapi::initialize(client.get(), waveFormat(format), kBufferHns);
  if (FAILED(result)) return refused(probe, result, microphoneName() + " cannot be recorded");
  probe.status = kStatusAuthorized;
  probe.client = std::move(client);
}

// Opens the endpoint on a thread of its own, waited for as every start-up
// wait is: the audio service may hang (under Wine, a stopped sound server).
// A given-up thread keeps what it opened to itself.
EndpointProbe openBounded(const CaptureFormat& format) {
  auto* opening = new EndpointProbe;  // left to a thread that is given up
  const std::optional<bool> opened = runBounded([opening, format] {
    open(*opening, format);
    return true;
  });
  EndpointProbe found;
  if (!opened) {
    found.reason = "the Windows audio service did not answer";
    return found;
  }
  found = std::move(*opening);
  delete opening;
  return found;
}

}  // namespace

std::string microphoneName() {
  const std::string& id = chosenCaptureDevice();
  return id.empty() ? "the default microphone" : "the microphone \"" + id + "\"";
}

EndpointProbe& endpointProbe() {
  static EndpointProbe* const probe = new EndpointProbe(openBounded(kToolFormat));
  return *probe;
}

ComPtr<IAudioClient> takeAudioClient(const CaptureFormat& format, std::string& error) {
  EndpointProbe& probe = endpointProbe();
  if (probe.status != kStatusAuthorized) {
    error = probe.reason;
    return {};
  }
  if (probe.client && probe.format.rate == format.rate &&
      probe.format.channels == format.channels) {
    return std::move(probe.client);
  }
  EndpointProbe other = openBounded(format);
  if (!other.client) error = other.reason;
  return std::move(other.client);
}

}  // namespace platform
