// Signal sources and the main queue for any POSIX system (macOS builds
// this one; Linux has signalfd, linux/main_loop.cpp). Each stop signal gets a
// handler that only marks its source and writes a byte into a pipe that
// the main loop polls: the source's handler then runs on the main thread,
// never in signal context. Until its source exists a signal keeps the
// disposition it had (ignored, by the time sources are made) and is lost.
//
// Nothing is blocked: the handler runs on whichever thread the system
// picks, including threads the audio frameworks start themselves, whose
// signal masks are not ours to set. A blocked signal that such a thread
// left unblocked would be delivered there and, being ignored, discarded.
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/main_loop/main_queue.h"
#include "platform/platform.h"
#include "platform/posix/wakeup_pipe.h"

namespace platform {

struct SignalSource {
  int signo;
  void (*handler)();
  std::atomic<bool> pending = false;  // set in signal context: lock-free
};

namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

std::vector<SignalSource*> sources;  // main thread only

// The live source of each stop signal, for the handler; null until made.
std::atomic<SignalSource*> termSource = nullptr;
std::atomic<SignalSource*> intSource = nullptr;

std::mutex tasksLock;
std::deque<std::function<void()>> tasks;

// Readable while a signal or a task waits for the loop. Made before any
// handler is installed, so a handler always finds it.
const WakeupPipe& wakeup() {
  static const WakeupPipe* pipe = new WakeupPipe;  // lives until the process exits
  return *pipe;
}

std::atomic<SignalSource*>& slotFor(int signo) { return signo == SIGTERM ? termSource : intSource; }

// Signal context: only lock-free atomics and write(2).
void onSignal(int signo) {
  SignalSource* source = slotFor(signo).load();
  if (source == nullptr) return;
  source->pending = true;
  wakeup().wake();
}

void runQueuedTasks() {
  std::deque<std::function<void()>> ready;
  {
    const std::lock_guard<std::mutex> hold(tasksLock);
    ready.swap(tasks);
  }
  for (auto& task : ready) task();
}

// Waits up to `timeoutMs` (-1: forever) and runs what became ready.
void serviceOnce(int timeoutMs) {
  pollfd ready{wakeup().readEnd(), POLLIN, 0};
  if (poll(&ready, 1, timeoutMs) <= 0) return;  // EINTR: a handler ran, look again
  wakeup().drain();
  // Queued tasks first: a stop handler never returns, so a capture
  // interruption queued before the stop was serviced would go unreported.
  runQueuedTasks();
  // Deliveries that came together merge into one event per source.
  for (SignalSource* source : sources) {
    if (source->pending.exchange(false)) source->handler();
  }
}

bool install(SignalSource* source) {
  if (!wakeup().valid()) return false;
  sources.push_back(source);
  slotFor(source->signo) = source;
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;  // other threads' calls go on; poll(2) here returns EINTR
  sigfillset(&action.sa_mask);
  if (sigaction(source->signo, &action, nullptr) == 0) return true;
  slotFor(source->signo) = nullptr;
  sources.pop_back();
  return false;
}

}  // namespace

// Fails only for an invalid or uncatchable signal number, which callers never pass.
void ignoreSignal(int signo) { (void)signal(signo, SIG_IGN); }

SignalSource* makeSignalSource(int signo, void (*handler)()) {
  auto* source = new SignalSource{signo, handler};  // held for the life of the process
  if (signo != SIGTERM && signo != SIGINT) return source;
  // Without its handler the signal stays ignored and is lost, as before
  // its source existed.
  (void)install(source);
  return source;
}

void postToMainQueue(std::function<void()> task) {
  {
    const std::lock_guard<std::mutex> hold(tasksLock);
    tasks.push_back(std::move(task));
  }
  wakeup().wake();
}

void runPendingEvents() { serviceOnce(0); }

void runQueuedTasksNow() { runQueuedTasks(); }

void runMainLoop() {
  while (true) serviceOnce(-1);
}

}  // namespace platform
