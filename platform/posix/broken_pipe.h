// Whether a write to a pipe whose reader has gone raises SIGPIPE depends on
// the system: each system's folder says what to do about it.
#pragma once

namespace platform {

// Makes a write to `fd` after its reader has gone fail with EPIPE, without
// a SIGPIPE that would end the process from whichever thread takes it.
void keepBrokenPipeFromSignalling(int fd);

}  // namespace platform
