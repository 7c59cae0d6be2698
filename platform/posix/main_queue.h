// Internals of the main loop shared with the scripted backend.
#pragma once

namespace platform {

// Runs whatever the main loop would run now (pending signal events, queued
// tasks) without waiting. A stand-in for a platform call that services the
// main queue while it works.
void runPendingEvents();

}  // namespace platform
