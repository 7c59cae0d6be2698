// On Linux the sound system, not a consent dialog, decides who may capture:
// a client it lets in is authorized, one it turns away for lack of rights is
// denied, and without an answer the status is left unknown.
#include <pulse/error.h>

#include <cerrno>

#include "platform/linux/backend.h"
#include "platform/platform.h"
#include "platform/pulse/connection.h"

namespace platform {

namespace {

constexpr long kDenied = 2;
constexpr long kAuthorized = 3;
constexpr long kUnknown = -1;

long serverStatus() {
  PulseConnection& connection = sharedConnection();
  if (connection.ready()) return kAuthorized;
  return connection.error() == PA_ERR_ACCESS ? kDenied : kUnknown;
}

// Without a server the device's permissions decide: a user outside the
// audio group gets EACCES (or EPERM). A missing or busy device says nothing
// about access; the recorder start then fails.
long deviceStatus() {
  const AlsaProbe& probe = alsaProbe();
  if (probe.pcm != nullptr) return kAuthorized;
  return probe.error == -EACCES || probe.error == -EPERM ? kDenied : kUnknown;
}

}  // namespace

long authorizationStatus() {
  return soundSystem() == SoundSystem::Alsa ? deviceStatus() : serverStatus();
}

void requestAccess(std::function<void(bool granted)> completion) {
  // There is no one to ask: the sound system has already answered.
  completion(authorizationStatus() == kAuthorized);
}

}  // namespace platform
