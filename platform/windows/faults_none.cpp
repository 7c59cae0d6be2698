// The release tool: the audio stack's own answers, always.
#include "platform/windows/faults.h"

namespace platform {

HRESULT injectedFault(WasapiCall /*call*/) { return S_OK; }

void injectedPacketFault(UINT64& /*devicePosition*/, DWORD& /*flags*/) {}

REFERENCE_TIME injectedLatency() { return 0; }

bool injectedHoldBack(UINT64 /*qpcPosition*/) { return false; }

void noteAudioClientReleased(ULONG /*referencesLeft*/) {}

}  // namespace platform
