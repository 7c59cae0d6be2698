/*
 * Passes WASAPI calls through to the audio stack, with points where a test can change the outcome.
 * Where a call has an injected fault, a failing code returns before the stack is touched and the
 * out-parameters stay unwritten; any other code lets the real call run and its HRESULT go back
 * unchanged. Latency and packets are adjusted only after the real call has succeeded.
 */
#include "platform/windows/audio_client.h"

#include "platform/windows/faults.h"

namespace platform::wasapi {

HRESULT defaultCaptureEndpoint(IMMDeviceEnumerator* devices, IMMDevice** endpoint) {
  if (const HRESULT fault = injectedFault(WasapiCall::DefaultEndpoint); FAILED(fault)) return fault;
  // eConsole: the device Windows' sound settings call the default microphone.
  return devices->GetDefaultAudioEndpoint(eCapture, eConsole, endpoint);
}

HRESULT endpointById(IMMDeviceEnumerator* devices, const std::wstring& id, IMMDevice** endpoint) {
  if (const HRESULT fault = injectedFault(WasapiCall::EndpointById); FAILED(fault)) return fault;
  return devices->GetDevice(id.c_str(), endpoint);
}

HRESULT activeCaptureEndpoints(IMMDeviceEnumerator* devices, IMMDeviceCollection** endpoints) {
  if (const HRESULT fault = injectedFault(WasapiCall::ActiveEndpoints); FAILED(fault)) return fault;
  return devices->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, endpoints);
}

// Detaching first empties the ComPtr, so its destructor cannot release the same reference again.
// Release() returns the count of references left, which is what gets reported; an empty pointer
// reports nothing.
void release(ComPtr<IAudioClient>& client) {
  if (IAudioClient* const last = client.detach(); last != nullptr) {
    noteAudioClientReleased(last->Release());
  }
}

HRESULT activate(IMMDevice* endpoint, IAudioClient** client) {
  if (const HRESULT fault = injectedFault(WasapiCall::Activate); FAILED(fault)) return fault;
  return endpoint->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                            reinterpret_cast<void**>(client));
}

HRESULT initialize(IAudioClient* client, const WAVEFORMATEX& format, REFERENCE_TIME buffer) {
  if (const HRESULT fault = injectedFault(WasapiCall::Initialize); FAILED(fault)) return fault;
  // Without AUTOCONVERTPCM, shared mode would refuse a format the engine does not mix in, such as
  // 16 kHz mono on a 48 kHz stereo device.
  constexpr DWORD kFlags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                           AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  // The period must be 0 in shared mode, where the engine sets its own.
  return client->Initialize(AUDCLNT_SHAREMODE_SHARED, kFlags, buffer, 0, &format, nullptr);
}

HRESULT streamLatency(IAudioClient* client, REFERENCE_TIME* latency) {
  const HRESULT result = client->GetStreamLatency(latency);
  if (SUCCEEDED(result)) *latency += injectedLatency();
  return result;
}

HRESULT nextPacketSize(IAudioCaptureClient* capture, UINT32* frames) {
  if (const HRESULT fault = injectedFault(WasapiCall::NextPacketSize); FAILED(fault)) return fault;
  return capture->GetNextPacketSize(frames);
}

HRESULT currentPadding(IAudioClient* client, UINT32* frames) {
  if (const HRESULT fault = injectedFault(WasapiCall::CurrentPadding); FAILED(fault)) return fault;
  return client->GetCurrentPadding(frames);
}

HRESULT getBuffer(IAudioCaptureClient* capture, BYTE** data, UINT32* frames, DWORD* flags,
                  UINT64* devicePosition, UINT64* qpcPosition) {
  if (const HRESULT fault = injectedFault(WasapiCall::GetBuffer); FAILED(fault)) return fault;
  const HRESULT result = capture->GetBuffer(data, frames, flags, devicePosition, qpcPosition);
  // AUDCLNT_S_BUFFER_EMPTY is a success code too, so a SUCCEEDED test would go on to use positions
  // of a packet that is not there.
  if (result != S_OK) return result;
  if (injectedHoldBack(*qpcPosition)) {
    (void)capture->ReleaseBuffer(0);  // read none of it: the packet stays first in line
    *frames = 0;
    // The packet is already given back, so the caller must not release it again.
    return AUDCLNT_S_BUFFER_EMPTY;
  }
  injectedPacketFault(*devicePosition, *flags);
  return result;
}

}  // namespace platform::wasapi
