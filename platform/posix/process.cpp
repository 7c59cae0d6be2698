// Standard error, paths, file sizes and process exit on POSIX systems
// (Linux, macOS).
//
// The parent's standard error is a pipe it may stop reading (its reader is
// busy or gone, a sibling sharing the pipe has stalled it, a terminal is
// paused with Ctrl+S). A write to it can then block for as long as the
// parent pleases, and the stop must not wait on that: lines are handed to a
// thread of their own that writes them in order, and the caller never
// blocks. The exit gives that thread a short while to deliver what it holds
// and then goes, whatever is left (the exit status still tells the parent).
//
// The other ways to bound a write were weighed and left: O_NONBLOCK on the
// descriptor we inherited changes the open file description we share with
// the parent and its other children; reopening the pipe through
// /proc/self/fd for a private non-blocking description works for pipes only
// (not for the Unix sockets Node gives its children, nor without /proc);
// and poll(2) before a blocking write is no bound when a sibling fills the
// pipe between the two calls.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/broken_pipe.h"
#include "platform/posix/wakeup_pipe.h"

namespace platform {

namespace {

// How long the exit waits for lines the parent has not taken yet. A parent
// that reads takes a line within microseconds; one that does not read costs
// the stop this much once, never once per line.
constexpr std::chrono::milliseconds kDeliveryGrace{250};

// Lines held for a parent that does not read; a recording writes a handful.
constexpr std::size_t kMostLinesHeld = 64;

// The parent's standard error, kept apart from fd 2 (see protectStandardStreams).
int parentStderr = -1;

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// True when all of `bytes` went out; resumes after EINTR or a short write.
bool writeAll(int fd, std::string_view bytes) {
  const char* next = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = write(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;  // a closed or broken stderr is not reported anywhere else
    }
    next += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

// A pipe takes a write of up to PIPE_BUF bytes whole or, while it is full,
// not at all; a longer one goes in pieces as room appears, and an exit
// between two pieces would leave half a line. Such a line (only one that
// quotes a path of thousands of bytes) waits until the pipe is empty, where
// it fits whole (a pipe holds 64 KiB unless made smaller).
void waitForRoom(int fd, std::string_view line) {
  struct stat info {};
  if (line.size() <= PIPE_BUF || fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  int queued = 0;
  while (ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Writes one line whole. A parent that no longer reads (it closed its end
// of the pipe) must cost neither the recording nor the exit status: the
// write's SIGPIPE, whose default action ends the process, is held back in
// this thread alone and taken out of the pending set, so the process's
// disposition stays as the parent left it for libraries and children.
// EPIPE is then just a failed write. True when all of it went out. (macOS
// raises it on the process instead, where blocking it here does not help:
// keepBrokenPipeFromSignalling.)
bool writeWithoutSigpipe(int fd, std::string_view bytes) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &pipe, &previous) != 0) return false;  // unprotected: no write
  sigset_t pending;
  const bool alreadyPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  waitForRoom(fd, bytes);
  const bool broken = !writeAll(fd, bytes);
  // Taken only when pending (sigwait would block otherwise): sigtimedwait
  // would say it in one call, but macOS lacks it.
  if (broken && !alreadyPending && sigpending(&pending) == 0 &&
      sigismember(&pending, SIGPIPE) == 1) {
    int taken = 0;
    (void)sigwait(&pipe, &taken);
  }
  (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);  // restores what it was given
  return !broken;
}

void writeLine(std::string_view bytes) { (void)writeWithoutSigpipe(parentStderr, bytes); }

// Lines on their way to the parent, and the thread that writes them.
struct Outbox {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<std::string> lines;
  bool released = false;  // see releaseStandardError
  bool writing = false;   // a line taken from `lines` is being written
  WakeupPipe idle;        // readable once the writer ran out of lines
};

// Null until the writer runs, and for good when it cannot: lines are then
// written by the caller, as they come.
Outbox* outbox = nullptr;

std::string takeLine(Outbox& box) {
  std::unique_lock<std::mutex> hold(box.lock);
  box.arrived.wait(hold, [&box] { return box.released && !box.lines.empty(); });
  std::string line = std::move(box.lines.front());
  box.lines.pop_front();
  box.writing = true;
  return line;
}

[[noreturn]] void writeLines(Outbox& box) {
  while (true) {
    writeLine(takeLine(box));
    bool allOut = false;
    {
      const std::lock_guard<std::mutex> hold(box.lock);
      box.writing = false;
      allOut = box.lines.empty();
    }
    if (allOut) box.idle.wake();  // should it fail, the exit waits its grace
  }
}

// The writer takes no signal: a stop signal delivered to it would be lost
// (it is ignored until the main loop's source exists), and SIGPIPE is held
// back in it for good.
void startWriter() {
  auto* box = new Outbox;  // lives until the process exits, as the thread does
  if (!box->idle.valid()) return;
  sigset_t all;
  sigfillset(&all);
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &all, &previous) != 0) return;
  try {
    std::thread([box] { writeLines(*box); }).detach();
    outbox = box;
  } catch (const std::system_error&) {
    // No thread to be had: the caller writes.
  }
  (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool writerBusy(Outbox& box) {
  const std::lock_guard<std::mutex> hold(box.lock);
  return box.writing || !box.lines.empty();
}

// Returns once every line handed over is out, or after kDeliveryGrace.
void deliverHeldLines() {
  if (outbox == nullptr) return;
  releaseStandardError();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kDeliveryGrace;
  while (writerBusy(*outbox)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd ready{outbox->idle.readEnd(), POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left)) > 0) outbox->idle.drain();
  }
}

}  // namespace

void releaseStandardError() {
  if (outbox == nullptr) return;
  {
    const std::lock_guard<std::mutex> hold(outbox->lock);
    outbox->released = true;
  }
  outbox->arrived.notify_one();
}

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
  keepBrokenPipeFromSignalling(STDOUT_FILENO);  // the device list goes there
  if (parentStderr == -1) return;
  keepBrokenPipeFromSignalling(parentStderr);
  startWriter();
}

void writeStandardError(std::string_view bytes) {
  if (parentStderr == -1) return;
  if (outbox == nullptr) {
    writeLine(bytes);
    return;
  }
  {
    const std::lock_guard<std::mutex> hold(outbox->lock);
    if (outbox->lines.size() >= kMostLinesHeld) return;  // the parent has long stopped reading
    outbox->lines.emplace_back(bytes);
  }
  outbox->arrived.notify_one();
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

bool writeStandardOutput(std::string_view bytes) {
  return writeWithoutSigpipe(STDOUT_FILENO, bytes);
}

void exitProcess(int status) {
  // _exit, not exit: the capture thread may still be running, and exit()
  // would run static destructors and atexit handlers underneath it. Nothing
  // is buffered in the process: lines go out with write(2) and the recorder
  // has closed its file in stop(); only lines the parent has not taken
  // yet are held, and get a short while.
  deliverHeldLines();
  _exit(status);
}

}  // namespace platform
