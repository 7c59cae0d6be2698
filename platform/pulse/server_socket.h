// A look of our own at the sound server's socket, for what libpulse's
// errors do not tell apart.
#pragma once

#include <string>

namespace platform {

// libpulse reports a Unix socket whose listen queue is full as "connection
// refused", as it does a socket nobody listens on: connect(2) fails with
// EAGAIN, which it maps to the same error. A full queue means a server that
// is there but does not take its connections: it hangs. Returns the address
// of such a server among those libpulse may have tried (`lastTried`, from
// pa_context_get_server, and the usual per-user sockets), or "" when none
// listens there.
std::string listeningServerAddress(const char* lastTried);

}  // namespace platform
