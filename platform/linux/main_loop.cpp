// Signal sources and the main queue, serviced by one poll(2) loop on the
// main thread. A signal handler never runs in signal context: each stop
// signal is blocked and read from a signalfd, so it is only ever an event
// that the loop hands to its handler.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/main_loop/main_queue.h"
#include "platform/platform.h"

namespace platform {

struct SignalSource {
  int fd;
  void (*handler)();
};

namespace {

std::vector<SignalSource*> sources;

std::mutex tasksLock;
std::deque<std::function<void()>> tasks;

// Readable while tasks are queued.
int tasksReady() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// Consumes the pending deliveries of a source; true when there were any.
// Deliveries of one signal that are pending together merge into one event.
bool takeSignal(const SignalSource& source) {
  signalfd_siginfo info{};
  bool any = false;
  while (true) {
    const ssize_t got = read(source.fd, &info, sizeof info);
    if (got == static_cast<ssize_t>(sizeof info)) {
      any = true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return any;
  }
}

void runQueuedTasks() {
  std::uint64_t count = 0;
  while (read(tasksReady(), &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::deque<std::function<void()>> ready;
  {
    const std::lock_guard<std::mutex> hold(tasksLock);
    ready.swap(tasks);
  }
  for (auto& task : ready) task();
}

// Waits up to `timeoutMs` (-1: forever) and runs what became ready.
void serviceOnce(int timeoutMs) {
  std::vector<pollfd> fds;
  fds.reserve(sources.size() + 1);
  for (const SignalSource* source : sources) fds.push_back({source->fd, POLLIN, 0});
  fds.push_back({tasksReady(), POLLIN, 0});
  if (poll(fds.data(), fds.size(), timeoutMs) <= 0) return;  // EINTR, EAGAIN: try again
  // Queued tasks first: a stop handler never returns, so a capture
  // interruption queued before the stop was serviced would go unreported.
  if (fds.back().revents & POLLIN) runQueuedTasks();
  for (size_t i = 0; i < sources.size(); ++i) {
    if ((fds[i].revents & POLLIN) && takeSignal(*sources[i])) sources[i]->handler();
  }
}

}  // namespace

// Fails only for an invalid or uncatchable signal number, which callers never pass.
void ignoreSignal(int signo) { (void)signal(signo, SIG_IGN); }

SignalSource* makeSignalSource(int signo, void (*handler)()) {
  // Blocked signals are never discarded as ignored: they stay pending until
  // the signalfd reads them. Threads started later inherit the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  auto* source = new SignalSource{-1, handler};  // held for the life of the process
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return source;
  source->fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (source->fd == -1) {
    // Without a descriptor the signal could never be read; leave it ignored.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return source;
  }
  sources.push_back(source);
  return source;
}

void postToMainQueue(std::function<void()> task) {
  {
    const std::lock_guard<std::mutex> hold(tasksLock);
    tasks.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  while (write(tasksReady(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void runPendingEvents() { serviceOnce(0); }

void runQueuedTasksNow() { runQueuedTasks(); }

void runMainLoop() {
  while (true) serviceOnce(-1);
}

}  // namespace platform
