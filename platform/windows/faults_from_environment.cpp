// The tests' tool: a fault chosen by TAVRIK_WASAPI_FAULT (doc/windows.md).
//   no-endpoint          GetDefaultAudioEndpoint fails with E_NOTFOUND
//   activate-denied      Activate fails with E_ACCESSDENIED (privacy setting)
//   initialize-denied    Initialize fails with E_ACCESSDENIED
//   unplugged            Activate fails with AUDCLNT_E_DEVICE_INVALIDATED
//   list-fails           EnumAudioEndpoints fails with E_OUTOFMEMORY
//   invalidated-after=MS the capture's calls fail with
//                        AUDCLNT_E_DEVICE_INVALIDATED from MS milliseconds
//                        after its first GetNextPacketSize on
//   overrun-after=MS:FRAMES  from MS milliseconds after the capture's first
//                        call on, the device positions GetBuffer returns
//                        are FRAMES further on, the first such packet
//                        flagged AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY: as
//                        if the engine had dropped FRAMES frames then
//   late=MS              the device hands each packet over MS milliseconds
//                        after its capture time, and the stream's latency
//                        says so (a USB or Bluetooth microphone)
//   silent-after=MS      from MS milliseconds after the capture's first
//                        call on, GetBuffer flags every packet
//                        AUDCLNT_BUFFERFLAGS_SILENT (its data still holds
//                        the microphone's audio)
// TAVRIK_WASAPI_RELEASE_LOG=PATH (with any fault or none): the references
// to the audio client left when the capture let go of it, written to PATH.
#include <audioclient.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/windows/faults.h"

namespace platform {

namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

struct Choice {
  WasapiCall call = WasapiCall::DefaultEndpoint;
  HRESULT result = S_OK;
  long invalidatedAfterMs = -1;  // >= 0: the capture's calls fail from then on
  long overrunAfterMs = -1;      // >= 0: the positions skip from then on
  long silentAfterMs = -1;       // >= 0: packets flagged silent from then on
  long lateMs = 0;               // > 0: packets handed over this late
  unsigned long overrunFrames = 0;
};

Choice chosen() {
  const char* wanted = std::getenv("TAVRIK_WASAPI_FAULT");
  Choice choice;
  if (wanted == nullptr) return choice;
  constexpr const char* kAfter = "invalidated-after=";
  constexpr const char* kOverrun = "overrun-after=";
  constexpr const char* kSilent = "silent-after=";
  constexpr const char* kLate = "late=";
  if (std::strcmp(wanted, "no-endpoint") == 0) {
    choice = {WasapiCall::DefaultEndpoint, kNotFound};
  } else if (std::strcmp(wanted, "activate-denied") == 0) {
    choice = {WasapiCall::Activate, E_ACCESSDENIED};
  } else if (std::strcmp(wanted, "initialize-denied") == 0) {
    choice = {WasapiCall::Initialize, E_ACCESSDENIED};
  } else if (std::strcmp(wanted, "unplugged") == 0) {
    choice = {WasapiCall::Activate, AUDCLNT_E_DEVICE_INVALIDATED};
  } else if (std::strcmp(wanted, "list-fails") == 0) {
    choice = {WasapiCall::ActiveEndpoints, E_OUTOFMEMORY};
  } else if (std::strncmp(wanted, kAfter, std::strlen(kAfter)) == 0) {
    choice.invalidatedAfterMs = std::strtol(wanted + std::strlen(kAfter), nullptr, 10);
  } else if (std::strncmp(wanted, kOverrun, std::strlen(kOverrun)) == 0) {
    char* frames = nullptr;
    choice.overrunAfterMs = std::strtol(wanted + std::strlen(kOverrun), &frames, 10);
    if (*frames == ':') choice.overrunFrames = std::strtoul(frames + 1, nullptr, 10);
  } else if (std::strncmp(wanted, kLate, std::strlen(kLate)) == 0) {
    choice.lateMs = std::strtol(wanted + std::strlen(kLate), nullptr, 10);
  } else if (std::strncmp(wanted, kSilent, std::strlen(kSilent)) == 0) {
    choice.silentAfterMs = std::strtol(wanted + std::strlen(kSilent), nullptr, 10);
  }
  return choice;
}

bool isCaptureCall(WasapiCall call) {
  return call == WasapiCall::NextPacketSize || call == WasapiCall::GetBuffer ||
         call == WasapiCall::CurrentPadding;
}

// Counted from the capture's first call, so that the file holds audio
// from before the fault however long start-up took.
bool capturedFor(long afterMs) {
  using Clock = std::chrono::steady_clock;
  static std::atomic<Clock::rep> firstCall{0};
  Clock::rep expected = 0;
  const Clock::rep now = Clock::now().time_since_epoch().count();
  firstCall.compare_exchange_strong(expected, now);
  const Clock::rep started = expected == 0 ? now : expected;
  return Clock::duration(now - started) >= std::chrono::milliseconds(afterMs);
}

const Choice& chosenOnce() {
  static const Choice choice = chosen();
  return choice;
}

}  // namespace

HRESULT injectedFault(WasapiCall call) {
  const Choice& choice = chosenOnce();
  if (choice.invalidatedAfterMs >= 0) {
    if (isCaptureCall(call) && capturedFor(choice.invalidatedAfterMs)) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    return S_OK;
  }
  return choice.result != S_OK && call == choice.call ? choice.result : S_OK;
}

void injectedPacketFault(UINT64& devicePosition, DWORD& flags) {
  const Choice& choice = chosenOnce();
  if (choice.silentAfterMs >= 0 && capturedFor(choice.silentAfterMs)) {
    flags |= AUDCLNT_BUFFERFLAGS_SILENT;
    return;
  }
  if (choice.overrunAfterMs < 0 || !capturedFor(choice.overrunAfterMs)) return;
  static bool flagged = false;  // GetBuffer is only ever called by the capture thread
  devicePosition += choice.overrunFrames;
  if (!flagged) flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
  flagged = true;
}

REFERENCE_TIME injectedLatency() { return chosenOnce().lateMs * 10000; }

bool injectedHoldBack(UINT64 qpcPosition) {
  if (chosenOnce().lateMs <= 0) return false;
  LARGE_INTEGER counter{};
  LARGE_INTEGER frequency{};
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  const auto ticks = static_cast<UINT64>(counter.QuadPart);
  const auto perSecond = static_cast<UINT64>(frequency.QuadPart);
  const UINT64 now = ticks / perSecond * 10000000 + ticks % perSecond * 10000000 / perSecond;
  return now < qpcPosition + static_cast<UINT64>(injectedLatency());
}

void noteAudioClientReleased(ULONG referencesLeft) {
  const char* log = std::getenv("TAVRIK_WASAPI_RELEASE_LOG");
  if (log == nullptr) return;
  const HANDLE file = CreateFileA(log, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;  // the test finds no log and fails
  const std::string count = std::to_string(referencesLeft) + "\n";
  DWORD written = 0;
  (void)WriteFile(file, count.data(), static_cast<DWORD>(count.size()), &written, nullptr);
  CloseHandle(file);
}

}  // namespace platform
