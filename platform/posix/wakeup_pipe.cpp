#include "platform/posix/wakeup_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Close-on-exec (nothing we start inherits it) and non-blocking (neither a
// full pipe nor an empty one ever holds a thread up).
bool prepare(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

WakeupPipe::WakeupPipe() {
  int fds[2];
  if (pipe(fds) != 0) return;
  if (!prepare(fds[0]) || !prepare(fds[1])) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  readEnd_ = fds[0];
  writeEnd_ = fds[1];
}

WakeupPipe::~WakeupPipe() {
  if (!valid()) return;
  close(readEnd_);
  close(writeEnd_);
}

void WakeupPipe::wake() const {
  if (!valid()) return;
  const int saved = errno;
  const char byte = 1;
  while (write(writeEnd_, &byte, 1) < 0 && errno == EINTR) {
  }
  errno = saved;  // EAGAIN: full, hence readable already
}

void WakeupPipe::drain() const {
  if (!valid()) return;
  char bytes[64];
  while (true) {
    const ssize_t got = read(readEnd_, bytes, sizeof bytes);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    return;  // empty (EAGAIN), or nothing more to be had
  }
}

}  // namespace platform
