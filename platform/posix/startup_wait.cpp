#include "platform/posix/startup_wait.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/main_queue.h"

namespace platform {

bool waitAtStartUp(const std::function<bool()>& done, const std::function<void()>& sleep,
                   const std::function<void()>& serviceStops) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  while (!done()) {
    const Clock::duration waited = Clock::now() - started;
    if (waited >= kStartGiveUp) return false;
    if (waited >= kStopPatience) serviceStops();
    sleep();
  }
  return true;
}

namespace {

// Shared with the thread, which may outlive the wait.
struct Job {
  std::function<bool()> work;
  std::atomic<bool> finished = false;
  bool result = false;  // written before `finished`, read after it
  Semaphore wake{0};
};

}  // namespace

std::optional<bool> runBounded(std::function<bool()> work) {
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  try {
    std::thread([job] {
      job->result = job->work();
      job->finished = true;
      job->wake.release();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread to be had: as good as no answer
  }
  const bool answered =
      waitAtStartUp([&job] { return job->finished.load(); },
                    [&job] { (void)job->wake.tryAcquireFor(kStartTick); }, runPendingEvents);
  if (!answered) return std::nullopt;
  return job->result;
}

}  // namespace platform
