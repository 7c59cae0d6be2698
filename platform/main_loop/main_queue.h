// Internals of the main loop shared with the scripted backend.
#pragma once

namespace platform {

// Runs whatever the main loop would run now (pending signal events, queued
// tasks) without waiting. A stand-in for a platform call that services the
// main queue while it works.
void runPendingEvents();

// Runs the queued tasks alone, leaving signal events for the main loop: for
// the stop handler, which never returns to the loop, to hear what the
// capture queued while it finished.
void runQueuedTasksNow();

}  // namespace platform
