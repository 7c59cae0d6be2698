// On Linux the sound server, not a consent dialog, decides who may capture:
// a client it lets in is authorized, one it turns away for lack of rights is
// denied, and without an answer the status is left unknown.
#include <pulse/error.h>

#include "platform/platform.h"
#include "platform/pulse/connection.h"

namespace platform {

namespace {

constexpr long kDenied = 2;
constexpr long kAuthorized = 3;
constexpr long kUnknown = -1;

}  // namespace

long authorizationStatus() {
  PulseConnection& connection = sharedConnection();
  if (connection.ready()) return kAuthorized;
  return connection.error() == PA_ERR_ACCESS ? kDenied : kUnknown;
}

void requestAccess(std::function<void(bool granted)> completion) {
  // There is no one to ask: the server has already answered.
  completion(sharedConnection().ready());
}

}  // namespace platform
