// macOS raises a broken pipe's SIGPIPE on the whole process, delivered to
// the first thread that does not block it (the main thread, or one of the
// frameworks'), not the writing thread: blocking it there, as Linux allows,
// does not help, and a parent that closes its end of our standard error
// would end the tool by signal, with no verdict and the tail lost. The
// descriptor's own flag turns the signal off for writes through it. It
// lives on the open file description, which the parent may share with
// other children: a sibling writing through it gets EPIPE from then on
// rather than SIGPIPE, which is what it would get with SIGPIPE ignored.
#include "platform/posix/broken_pipe.h"

#include <fcntl.h>

namespace platform {

void keepBrokenPipeFromSignalling(int fd) {
  // A failure (not a pipe or socket: a file or a terminal, which raise no
  // SIGPIPE) leaves nothing to turn off.
  (void)fcntl(fd, F_SETNOSIGPIPE, 1);
}

}  // namespace platform
