// The release tool: the audio stack's own answers, always.
#include "platform/windows/faults.h"

namespace platform {

HRESULT injectedFault(WasapiCall /*call*/) { return S_OK; }

void injectedPacketFault(UINT64& /*devicePosition*/, DWORD& /*flags*/) {}

}  // namespace platform
