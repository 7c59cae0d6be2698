// Between the process services (process.cpp) and the signal sources
// (main_loop.cpp).
#pragma once

namespace platform {

// Lets the parent's lines out. Until then they are held: a parent that
// stops the tool as soon as it reads the first line must find the stop
// signal's source in place, not the default action that would end the
// process without a status. Called once a stop signal's source exists, and
// at the exit.
void releaseStandardError();

}  // namespace platform
