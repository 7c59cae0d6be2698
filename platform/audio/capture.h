// A capture from the microphone into a WAV file, whichever sound system
// delivers the audio.
#pragma once

namespace platform {

class Capture {
 public:
  virtual ~Capture() = default;

  // Creates the file and starts capture; true once audio flows into it.
  virtual bool start() = 0;

  // Waits for what the microphone had captured up to now, writes it and
  // closes the file.
  virtual void finish() = 0;
};

}  // namespace platform
