// Stop sources and the main queue on Windows, serviced by one wait on the
// main thread. Windows has no SIGTERM that a parent can send and a program
// can catch, so the stops a Windows parent can give arrive as the two
// signals the logic knows:
//   - standard input, when it is a pipe, reaching its end (the parent
//     closed it, or died) → SIGTERM;
//   - Ctrl+C → SIGINT; Ctrl+Break and closing the console → SIGTERM.
// Each delivery only marks its source and wakes the loop, so a handler runs
// on the main thread, never inside the console's or the reader's thread.
#include <windows.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/main_loop/main_queue.h"
#include "platform/platform.h"

namespace platform {

struct SignalSource {
  void (*handler)();
  std::atomic<bool> pending = false;
};

namespace {

std::vector<SignalSource*> sources;  // main thread only
std::atomic<SignalSource*> termSource = nullptr;
std::atomic<SignalSource*> intSource = nullptr;

std::mutex tasksLock;
std::deque<std::function<void()>> tasks;

// Set whenever a task is queued or a source delivers; auto-reset.
HANDLE wakeup() {
  static const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

// Before its source is live a stop is ignored and lost, as a signal is on
// Linux; once live it waits for the main loop.
void deliver(const std::atomic<SignalSource*>& slot) {
  SignalSource* source = slot.load();
  if (source == nullptr) return;
  source->pending = true;
  (void)SetEvent(wakeup());  // should it fail, nothing else could wake the loop either
}

BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: deliver(intSource); return TRUE;
    case CTRL_BREAK_EVENT: deliver(termSource); return TRUE;
    case CTRL_CLOSE_EVENT:
      // Windows ends the process once this returns (or after about 5 s):
      // keep it waiting while the main thread stops and exits.
      deliver(termSource);
      Sleep(INFINITE);
      return TRUE;
    default: return FALSE;  // log-off and shut-down: Windows' own handling
  }
}

void handleConsoleControls() {
  static const bool installed = SetConsoleCtrlHandler(onConsoleControl, TRUE) != 0;
  (void)installed;  // without it Ctrl+C ends the process at once, as it did before
}

// Reads and discards standard input until its end. Only ever started on a
// pipe: a console would wait for a key and a file or NUL ends at once, so
// a parent that passed no pipe would stop the tool as it starts.
void watchStandardInput(HANDLE input) {
  char discarded[256];
  DWORD got = 0;
  while (ReadFile(input, discarded, sizeof discarded, &got, nullptr) && got > 0) {
  }
  deliver(termSource);  // end of file, or a broken pipe: the parent is gone
}

void startStandardInputWatch() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return;
  if (GetFileType(input) != FILE_TYPE_PIPE) return;
  try {
    std::thread(watchStandardInput, input).detach();
  } catch (const std::system_error&) {
    // No thread: only the console's stops remain, as when stdin is no pipe.
  }
}

void runQueuedTasks() {
  std::deque<std::function<void()>> ready;
  {
    const std::lock_guard<std::mutex> hold(tasksLock);
    ready.swap(tasks);
  }
  for (auto& task : ready) task();
}

// Waits up to `timeoutMs` (INFINITE: forever) and runs what became ready.
void serviceOnce(DWORD timeoutMs) {
  if (WaitForSingleObject(wakeup(), timeoutMs) != WAIT_OBJECT_0) return;
  // Queued tasks first: a stop handler never returns, so a capture
  // interruption queued before the stop was serviced would go unreported.
  runQueuedTasks();
  for (SignalSource* source : sources) {
    if (source->pending.exchange(false)) source->handler();
  }
}

}  // namespace

void ignoreSignal(int /*signo*/) { handleConsoleControls(); }

SignalSource* makeSignalSource(int signo, void (*handler)()) {
  auto* source = new SignalSource{handler};                // held for the life of the process
  if (signo != SIGTERM && signo != SIGINT) return source;  // nothing delivers other signals here
  handleConsoleControls();
  sources.push_back(source);
  if (signo == SIGTERM) {
    termSource = source;
    startStandardInputWatch();
  } else {
    intSource = source;
    // A parent that started us in a new process group left Ctrl+C off for
    // us; a live SIGINT source wants it.
    (void)SetConsoleCtrlHandler(nullptr, FALSE);
  }
  return source;
}

void postToMainQueue(std::function<void()> task) {
  {
    const std::lock_guard<std::mutex> hold(tasksLock);
    tasks.push_back(std::move(task));
  }
  (void)SetEvent(wakeup());
}

void runPendingEvents() { serviceOnce(0); }

void runQueuedTasksNow() { runQueuedTasks(); }

void runMainLoop() {
  while (true) serviceOnce(INFINITE);
}

}  // namespace platform
