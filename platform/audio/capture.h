// A capture from the microphone into a WAV file, whichever sound system
// delivers the audio.
#pragma once

#include <string>

#include "platform/audio/wav_writer.h"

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

  // The file's writer once the file exists, else null: after finish(), what
  // went into the file tells a recording of nothing but zeros.
  virtual const WavWriter* writer() const { return nullptr; }

  // After finish(): samples were written and every one was exactly zero.
  virtual bool capturedOnlyZeros() const {
    const WavWriter* file = writer();
    return file != nullptr && file->framesWritten() > 0 && !file->wroteNonZeroSample();
  }

  // Whether the microphone records what an output plays (a sound server's
  // monitor), where the system tells; a silent one then played nothing.
  virtual bool recordsAnOutput() const { return false; }
};

}  // namespace platform
