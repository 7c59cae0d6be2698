// Lines to the parent's standard error, one WriteFile each, on a thread of
// their own: a parent that stops reading fills the pipe and then blocks
// the write, and it must not hold up the stop or the verdict. A caller
// waits a short while for its line; a line that cannot go out by then is
// dropped, and so is every line after it until the stuck write returns.
// Until both stops are heard (releaseStandardError) lines are held: a
// parent may press Ctrl+C the moment it reads the first one.
#include "platform/windows/standard_error.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace platform {

namespace {

// How long a line may wait for a parent that does not read. Our lines
// come to a few hundred bytes per run, far below a pipe's buffer, so only
// a parent that has stopped reading altogether ever makes a line wait.
constexpr std::chrono::milliseconds kLineBound{250};

struct Line {
  std::string bytes;
  bool finished = false;
};

// Lives until the process exits: the writer thread may be stuck in WriteFile.
struct Writer {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Line>> lines;
  bool started = false;
  bool released = false;  // lines go out; until then they wait in `lines`
  bool stuck = false;     // a write has outlasted kLineBound and not returned yet
};

Writer& writer() {
  static Writer* const shared = new Writer;
  return *shared;
}

void writeLines(Writer& out) {
  std::unique_lock hold(out.lock);
  while (true) {
    out.changed.wait(hold, [&out] { return out.released && !out.lines.empty(); });
    const std::shared_ptr<Line> line = out.lines.front();
    out.lines.pop_front();
    hold.unlock();
    DWORD written = 0;
    // A failure (the parent closed its end) is not reported anywhere else.
    (void)WriteFile(out.handle, line->bytes.data(), static_cast<DWORD>(line->bytes.size()),
                    &written, nullptr);
    hold.lock();
    line->finished = true;
    out.stuck = false;
    out.changed.notify_all();
  }
}

bool startWriter(Writer& out) {
  if (out.started) return true;
  try {
    std::thread(writeLines, std::ref(out)).detach();
  } catch (const std::system_error&) {
    return false;  // no thread: no lines, as with a parent that gave no stderr
  }
  out.started = true;
  return true;
}

}  // namespace

void keepParentStandardError(HANDLE handle) { writer().handle = handle; }

void releaseStandardError() {
  Writer& out = writer();
  const std::lock_guard hold(out.lock);
  out.released = true;
  out.changed.notify_all();
}

void writeStandardError(std::string_view bytes) {
  Writer& out = writer();
  std::unique_lock hold(out.lock);
  if (out.handle == INVALID_HANDLE_VALUE || out.stuck || !startWriter(out)) return;
  auto line = std::make_shared<Line>();
  line->bytes.assign(bytes);
  out.lines.push_back(line);
  if (!out.released) return;  // waited for with the lines behind it, or at the exit
  out.changed.notify_all();
  if (out.changed.wait_for(hold, kLineBound, [&line] { return line->finished; })) return;
  out.stuck = true;
  out.lines.clear();  // the stuck write goes on; what waited behind it is dropped
}

void letOutStandardError() {
  releaseStandardError();
  Writer& out = writer();
  std::unique_lock hold(out.lock);
  if (out.lines.empty() || out.stuck) return;
  const std::shared_ptr<Line> last = out.lines.back();
  if (!out.changed.wait_for(hold, kLineBound, [&last] { return last->finished; })) {
    out.stuck = true;
    out.lines.clear();
  }
}

}  // namespace platform
