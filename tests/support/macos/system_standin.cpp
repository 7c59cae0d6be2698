// Stands in for libSystem in the tests' Linux build of the macOS layer:
// the Blocks runtime's isa of a block without captures, and the host clock,
// in nanoseconds of CLOCK_MONOTONIC (steady_clock), as the AudioToolbox
// stand-in stamps its buffers' mHostTime.
#include <time.h>

#include <cstdint>

extern "C" {

void* _NSConcreteGlobalBlock[32] = {};

std::uint64_t mach_absolute_time() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}
}
