// How start-up waits on a sound system that may never answer: a server
// that is stopped or deadlocked, an ALSA plugin whose open talks to one.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// A healthy sound system answers within milliseconds, a busy one within a
// few hundred; one that has not answered by then is given up.
inline constexpr std::chrono::milliseconds kStartGiveUp{5000};

// A stop during a start-up of normal length is handled once recording has
// started; one that arrives while the sound system keeps us waiting longer
// than this is handled at once, so the parent's verdict never waits on it.
inline constexpr std::chrono::milliseconds kStopPatience{100};

// kStartGiveUp as the lines that report it say it: "5 s".
inline std::string startGiveUpText() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStartGiveUp).count()) +
         " s";
}

// How often a waiting main thread looks for a stop signal.
inline constexpr std::chrono::milliseconds kStartTick{10};

// Waits on the main thread until `done` holds; false once kStartGiveUp has
// passed. `sleep` returns within about kStartTick (or when `done` may have
// changed); `serviceStops` runs the pending stop signals, and is called
// between sleeps once kStopPatience has passed. A stop handler never
// returns.
bool waitAtStartUp(const std::function<bool()>& done, const std::function<void()>& sleep,
                   const std::function<void()>& serviceStops);

// Runs `work` on a thread of its own and waits for it as waitAtStartUp
// does (stop signals are run by the main loop's own means). Its result, or
// nothing when it was given up. A call stuck in a library cannot be
// cancelled: it is left to itself. Nothing is joined or freed under it, and
// `work` must touch only what lives until the process exits.
std::optional<bool> runBounded(std::function<bool()> work);

}  // namespace platform
