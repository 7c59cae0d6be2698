// A capture that breaks off before the stop (the microphone goes away, the
// disk fills up) is told to the main thread once, whatever keeps failing
// after it.
#pragma once

#include <string>

#include "platform/platform.h"

namespace platform {

class Interruption {
 public:
  explicit Interruption(InterruptionHandler handler) : handler_(handler) {}

  // Called on the capture's own thread; the handler runs on the main thread.
  void report(const std::string& reason) {
    if (reported_) return;
    reported_ = true;
    const InterruptionHandler handler = handler_;
    postToMainQueue([handler, reason] { handler(reason); });
  }

 private:
  InterruptionHandler handler_;
  bool reported_ = false;
};

}  // namespace platform
