// A capture from the microphone into a WAV file, whichever sound system
// delivers the audio.
#pragma once

#include <string>

namespace platform {

class Capture {
 public:
  virtual ~Capture() = default;

  // Creates the file and starts capture; true once audio flows into it.
  // On failure `error` names the cause where it is known.
  virtual bool start(std::string& error) = 0;

  // Waits for what the microphone had captured up to now, writes it and
  // closes the file.
  virtual void finish() = 0;
};

}  // namespace platform
