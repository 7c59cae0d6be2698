#include "platform/startup/startup_wait.h"

#include <poll.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/main_loop/main_queue.h"
#include "platform/posix/wakeup_pipe.h"

namespace platform {

namespace {

// Shared with the thread, which may outlive the wait. The thread wakes the
// waiter through a pipe rather than a timed condition variable wait, whose
// steady-clock form needs a newer C library than the release's floor.
struct Job {
  std::function<bool()> work;
  std::atomic<bool> finished = false;
  bool result = false;  // written before `finished`, read after it
  WakeupPipe wake;      // not valid: the waiter just ticks

  void finish(bool answer) {
    result = answer;
    finished = true;
    wake.wake();  // should it fail, the waiter's tick sees `finished`
  }

  // Returns when the thread has finished, or after about one tick.
  void sleep() const {
    pollfd ready{wake.readEnd(), POLLIN, 0};
    (void)poll(&ready, 1, static_cast<int>(kStartTick.count()));  // EINTR: one tick less
  }
};

}  // namespace

std::optional<bool> runBounded(std::function<bool()> work) {
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  try {
    std::thread([job] { job->finish(job->work()); }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread to be had: as good as no answer
  }
  const bool answered = waitAtStartUp([&job] { return job->finished.load(); },
                                      [&job] { job->sleep(); }, runPendingEvents);
  if (!answered) return std::nullopt;
  return job->result;
}

}  // namespace platform
