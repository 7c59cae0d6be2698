// A pipe that wakes a poll(2): one side writes a byte, the other polls the
// read end. Unlike Linux's eventfd it exists on every POSIX system, and a
// write to it is safe inside a signal handler.
#pragma once

namespace platform {

class WakeupPipe {
 public:
  WakeupPipe();
  ~WakeupPipe();
  WakeupPipe(const WakeupPipe&) = delete;
  WakeupPipe& operator=(const WakeupPipe&) = delete;

  // False when the pipe could not be made; wake and drain then do nothing.
  bool valid() const { return readEnd_ != -1; }

  // The descriptor to poll for POLLIN.
  int readEnd() const { return readEnd_; }

  // Makes the read end readable. Never blocks: a full pipe is readable
  // already. Async-signal-safe; errno is left as it was.
  void wake() const;

  // Takes every byte written so far.
  void drain() const;

 private:
  int readEnd_ = -1;
  int writeEnd_ = -1;
};

}  // namespace platform
