// Start-up waits on Windows: the same bounds as on Linux (the header), the
// thread's end signalled through an event.
#include "platform/startup/startup_wait.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/main_loop/main_queue.h"
#include "platform/windows/startup_jobs.h"

namespace platform {

namespace {

// Threads of runBounded still at their work.
std::atomic<int> jobsAtWork = 0;

// Shared with the thread, which may outlive the wait.
struct Job {
  std::function<bool()> work;
  std::atomic<bool> finished = false;
  bool result = false;  // written before `finished`, read after it
  const HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // null: the waiter just ticks

  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() {
    if (wake != nullptr) CloseHandle(wake);
  }

  void finish(bool answer) {
    result = answer;
    finished = true;
    if (wake != nullptr) (void)SetEvent(wake);  // should it fail, the tick sees `finished`
  }

  // Returns when the thread has finished, or after about one tick.
  void sleep() const {
    if (wake == nullptr) {
      Sleep(static_cast<DWORD>(kStartTick.count()));
      return;
    }
    (void)WaitForSingleObject(wake, static_cast<DWORD>(kStartTick.count()));
  }
};

}  // namespace

std::optional<bool> runBounded(std::function<bool()> work) {
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  ++jobsAtWork;
  try {
    std::thread([job] {
      job->finish(job->work());
      --jobsAtWork;
    }).detach();
  } catch (const std::system_error&) {
    --jobsAtWork;
    return std::nullopt;  // no thread to be had: as good as no answer
  }
  const bool answered = waitAtStartUp([&job] { return job->finished.load(); },
                                      [&job] { job->sleep(); }, runPendingEvents);
  if (!answered) return std::nullopt;
  return job->result;
}

void letStartUpJobsFinish(std::chrono::milliseconds bound) {
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  while (jobsAtWork.load() > 0 && std::chrono::steady_clock::now() < giveUp) Sleep(5);
}

}  // namespace platform
