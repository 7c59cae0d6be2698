// Linux sends a write's SIGPIPE to the thread that wrote, and the thread
// that writes the lines blocks it (posix/process.cpp): nothing to do here.
#include "platform/posix/broken_pipe.h"

namespace platform {

void keepBrokenPipeFromSignalling(int /*fd*/) {}

}  // namespace platform
