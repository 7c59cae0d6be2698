/*
 * Decides at start-up whether recording may go on, from the platform's microphone authorization
 * status. Status 0 asks the user and waits for the answer, 1 and 2 end the process, 3 passes
 * without a further line, and other values are logged and let through. The status stays as first
 * read: after the user grants access, authStatus is still 0.
 */
#include "permission/gate.h"

#include <memory>
#include <string>

#include "app/log.h"
#include "platform/platform.h"

long authStatus = 0;

std::string_view describeAuth(long status) {
  switch (status) {
    case 0: return "notDetermined";
    case 1: return "restricted";
    case 2: return "denied";
    case 3: return "authorized";
    default: return "unknown";
  }
}

namespace {

// Blocks the main thread until the user answers; stop signals stay pending.
bool askUser() {
  log("requesting microphone access (first run; macOS dialog will appear attributed to the "
      "parent editor)");
  // Shared ownership keeps both objects alive for the callback, which may still be inside
  // release() when the waiting thread has already returned.
  auto answered = std::make_shared<platform::Semaphore>(0);
  auto granted = std::make_shared<bool>(false);
  platform::requestAccess([answered, granted](bool answer) {
    *granted = answer;  // written before the release that publishes it
    answered->release();
  });
  answered->acquire();
  return *granted;
}

}  // namespace

void runAuthorizationGate() {
  authStatus = platform::authorizationStatus();
  log("TCC mic auth=" + std::to_string(authStatus) + " (" + std::string(describeAuth(authStatus)) +
      ")");
  switch (authStatus) {
    case 0:
      if (!askUser()) {
        logAndExit("user denied microphone access in the system dialog.", ExitAccessRefused);
      }
      log("user granted microphone access.");
      return;
    case 1:
    case 2:
      logAndExit(
          "microphone access denied for the parent process. Grant your editor access in System "
          "Settings → Privacy & Security → Microphone, then fully quit and reopen the editor "
          "(Cmd+Q, not just window close).",
          ExitAccessRefused);
    case 3: return;
    default:
      log("unknown TCC auth status (" + std::to_string(authStatus) + "); proceeding anyway.");
      return;
  }
}
