// Standard error, paths, file sizes and process exit on Linux.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "platform/platform.h"

namespace platform {

namespace {

// The parent's standard error, kept apart from fd 2 (see protectStandardStreams).
int parentStderr = -1;

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// True when all of `bytes` went out; resumes after EINTR or a short write.
bool writeAll(std::string_view bytes) {
  const char* next = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = write(parentStderr, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;  // a closed or broken stderr is not reported anywhere else
    }
    next += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

void protectStandardStreams() {
  // A private copy of the parent's stderr carries our lines; -1 when the
  // parent gave us none, and then the lines go nowhere.
  parentStderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);

  // Fill closed descriptors 0-2 so that no file we open later takes their
  // place (an output file on fd 2 would collect any stray message).
  for (int fd = 0; fd <= 2; ++fd) {
    if (isOpen(fd)) continue;
    const int filled = open("/dev/null", O_RDWR);
    if (filled != -1 && filled != fd) close(filled);
  }

  // Libraries may print to fd 2 (warnings, assertions); the parent must only
  // ever see our own lines.
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull != -1) {
    while (dup2(devNull, STDERR_FILENO) == -1 && errno == EINTR) {
    }
    close(devNull);
  }
}

void writeStandardError(std::string_view bytes) {
  // A parent that no longer reads (it closed its end of the pipe) must cost
  // neither the recording nor the exit status: the write's SIGPIPE, whose
  // default action ends the process, is held back in this thread alone and
  // taken out of the pending set, so the process's disposition stays as the
  // parent left it for libraries and children. EPIPE is then just a failed
  // write.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &pipe, &previous) != 0) return;  // unprotected: do not write
  sigset_t pending;
  const bool alreadyPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  const bool broken = !writeAll(bytes);
  if (broken && !alreadyPending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) == -1 && errno == EINTR) {
    }
  }
  (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);  // restores what it was given
}

std::string absolutePath(const std::string& operand) {
  if (!operand.empty() && operand[0] == '/') return operand;
  const std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (cwd == nullptr) return operand;  // no working directory to resolve against
  std::string path = cwd.get();
  if (operand.empty()) return path;
  if (path.back() != '/') path += '/';
  return path + operand;
}

std::int64_t fileSize(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return -1;
  return info.st_size;
}

void exitProcess(int status) {
  // _exit, not exit: the capture thread may still be running, and exit()
  // would run static destructors and atexit handlers underneath it. Nothing
  // is buffered in the process: lines go out with write(2) and the recorder
  // has closed its file in stop().
  _exit(status);
}

}  // namespace platform
