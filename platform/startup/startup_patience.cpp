// The start-up wait's bounds, shared by every system: plain C++, built into
// the Linux and the Windows platform alike (each brings its own threads and
// wake-ups in startup_wait.cpp).
#include "platform/startup/startup_wait.h"

namespace platform {

bool waitAtStartUp(const std::function<bool()>& done, const std::function<void()>& sleep,
                   const std::function<void()>& serviceStops) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  while (!done()) {
    const Clock::duration waited = Clock::now() - started;
    if (waited >= kStartGiveUp) return false;
    if (waited >= kStopPatience) serviceStops();
    sleep();
  }
  return true;
}

}  // namespace platform
