// The threads that start-up waits leave at their work (startup_wait.cpp).
#pragma once

#include <chrono>

namespace platform {

// Returns once no start-up thread is inside the audio stack any more, or
// after `bound`. Under Wine a process that ends while its sound driver is
// still connecting to the sound server can crash on the way out (the exit
// status is then SIGSEGV's, not ours); a hung server's thread is not
// waited for beyond the bound.
void letStartUpJobsFinish(std::chrono::milliseconds bound);

}  // namespace platform
