// The test build's faults: what the Windows audio stack does on a real
// system but cannot be made to do under Wine (the privacy setting's
// denial, a microphone unplugged mid-recording). Every WASAPI call that
// can fail asks here first (audio_client.cpp). The release tool links
// faults_none.cpp, which never injects anything and reads no environment;
// the tests' tool links faults_from_environment.cpp (doc/windows.md).
#pragma once

#include <audioclient.h>
#include <windows.h>

namespace platform {

enum class WasapiCall {
  DefaultEndpoint,  // IMMDeviceEnumerator::GetDefaultAudioEndpoint
  EndpointById,     // IMMDeviceEnumerator::GetDevice
  ActiveEndpoints,  // IMMDeviceEnumerator::EnumAudioEndpoints
  Activate,         // IMMDevice::Activate (IAudioClient)
  Initialize,       // IAudioClient::Initialize
  NextPacketSize,   // IAudioCaptureClient::GetNextPacketSize
  GetBuffer,        // IAudioCaptureClient::GetBuffer
  CurrentPadding,   // IAudioClient::GetCurrentPadding (the capture's check that the stream lives)
};

// The failure to return from `call` instead of making it, or S_OK to make it.
HRESULT injectedFault(WasapiCall call);

// Changes a packet GetBuffer returned as the engine would: after an
// overrun (audio it dropped while we were late), the device position moved
// on past the lost frames and the packet flagged as a discontinuity; or
// flagged silent (AUDCLNT_BUFFERFLAGS_SILENT: the data is to be taken as
// silence, whatever it holds).
void injectedPacketFault(UINT64& devicePosition, DWORD& flags);

// Extra latency of a device that hands packets over late (a USB or
// Bluetooth microphone): added to the stream's latency, and a packet
// stamped `qpcPosition` (100 ns units) is held back until it is that old.
REFERENCE_TIME injectedLatency();
bool injectedHoldBack(UINT64 qpcPosition);

// The capture let go of its audio client, `referencesLeft` references to it
// then held anywhere (0: the stream is gone from the audio stack, whose
// threads for it end before the exit). The tests' tool writes the count to
// the file TAVRIK_WASAPI_RELEASE_LOG names, since only the process knows.
void noteAudioClientReleased(ULONG referencesLeft);

}  // namespace platform
