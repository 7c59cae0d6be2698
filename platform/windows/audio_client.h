// The WASAPI calls that can fail, each asking the fault switch (faults.h)
// before it goes to the audio stack. Nothing else calls these methods.
#pragma once

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <string>

#include "platform/windows/com.h"

namespace platform::wasapi {

HRESULT defaultCaptureEndpoint(IMMDeviceEnumerator* devices, IMMDevice** endpoint);
// The endpoint of that id (IMMDevice::GetId), of whatever kind and state.
HRESULT endpointById(IMMDeviceEnumerator* devices, const std::wstring& id, IMMDevice** endpoint);
// Every capture endpoint that is present and enabled.
HRESULT activeCaptureEndpoints(IMMDeviceEnumerator* devices, IMMDeviceCollection** endpoints);
HRESULT activate(IMMDevice* endpoint, IAudioClient** client);
// Lets go of `client` (reported to the test build's log: faults.h).
void release(ComPtr<IAudioClient>& client);
// Shared mode, event-driven, with the audio engine converting to `format`.
HRESULT initialize(IAudioClient* client, const WAVEFORMATEX& format, REFERENCE_TIME buffer);
HRESULT streamLatency(IAudioClient* client, REFERENCE_TIME* latency);
HRESULT nextPacketSize(IAudioCaptureClient* capture, UINT32* frames);
// Whether the stream is still there: the audio client's padding, whose
// call fails once the device or the audio service is gone.
HRESULT currentPadding(IAudioClient* client, UINT32* frames);
HRESULT getBuffer(IAudioCaptureClient* capture, BYTE** data, UINT32* frames, DWORD* flags,
                  UINT64* devicePosition, UINT64* qpcPosition);

}  // namespace platform::wasapi
