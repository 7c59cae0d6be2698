// The tests' tool: a fault chosen by TAVRIK_WASAPI_FAULT (doc/windows.md).
//   no-endpoint          GetDefaultAudioEndpoint fails with E_NOTFOUND
//   activate-denied      Activate fails with E_ACCESSDENIED (privacy setting)
//   initialize-denied    Initialize fails with E_ACCESSDENIED
//   unplugged            Activate fails with AUDCLNT_E_DEVICE_INVALIDATED
//   invalidated-after=MS the capture's calls fail with
//                        AUDCLNT_E_DEVICE_INVALIDATED from MS milliseconds
//                        after its first GetNextPacketSize on
#include <audioclient.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/windows/faults.h"

namespace platform {

namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

struct Choice {
  WasapiCall call = WasapiCall::DefaultEndpoint;
  HRESULT result = S_OK;
  long invalidatedAfterMs = -1;  // >= 0: the capture's calls fail from then on
};

Choice chosen() {
  const char* wanted = std::getenv("TAVRIK_WASAPI_FAULT");
  Choice choice;
  if (wanted == nullptr) return choice;
  constexpr const char* kAfter = "invalidated-after=";
  if (std::strcmp(wanted, "no-endpoint") == 0) {
    choice = {WasapiCall::DefaultEndpoint, kNotFound};
  } else if (std::strcmp(wanted, "activate-denied") == 0) {
    choice = {WasapiCall::Activate, E_ACCESSDENIED};
  } else if (std::strcmp(wanted, "initialize-denied") == 0) {
    choice = {WasapiCall::Initialize, E_ACCESSDENIED};
  } else if (std::strcmp(wanted, "unplugged") == 0) {
    choice = {WasapiCall::Activate, AUDCLNT_E_DEVICE_INVALIDATED};
  } else if (std::strncmp(wanted, kAfter, std::strlen(kAfter)) == 0) {
    choice.invalidatedAfterMs = std::strtol(wanted + std::strlen(kAfter), nullptr, 10);
  }
  return choice;
}

bool isCaptureCall(WasapiCall call) {
  return call == WasapiCall::NextPacketSize || call == WasapiCall::GetBuffer;
}

// Counted from the capture's first call, so that the file holds audio
// from before the loss however long start-up took.
bool invalidatedYet(long afterMs) {
  using Clock = std::chrono::steady_clock;
  static std::atomic<Clock::rep> firstCall{0};
  Clock::rep expected = 0;
  const Clock::rep now = Clock::now().time_since_epoch().count();
  firstCall.compare_exchange_strong(expected, now);
  const Clock::rep started = expected == 0 ? now : expected;
  return Clock::duration(now - started) >= std::chrono::milliseconds(afterMs);
}

}  // namespace

HRESULT injectedFault(WasapiCall call) {
  static const Choice choice = chosen();
  if (choice.invalidatedAfterMs >= 0) {
    if (isCaptureCall(call) && invalidatedYet(choice.invalidatedAfterMs)) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    return S_OK;
  }
  return choice.result != S_OK && call == choice.call ? choice.result : S_OK;
}

}  // namespace platform
