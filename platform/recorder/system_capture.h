// What each system gives the recorder (linux/, macos/ and windows/
// recorder.cpp): the rest of it, in recorder.cpp here, is the same on all.
#pragma once

#include <memory>
#include <string>

#include "platform/audio/capture.h"
#include "platform/audio/capture_format.h"
#include "platform/platform.h"

namespace platform {

// Whether this system can write a recording at all (the library that
// writes the file is there): false with `error` set when it cannot.
bool systemCanWrite(std::string& error);

// Reserves `path` for this recording, refusing one that another recording
// is writing; false with `error` set, the file as it was.
bool claimOutput(const std::string& path, std::string& error);

// For a recording that never started: nothing left where nothing was
// recorded (a file that was there before stays).
void abandonOutput();

// The capture of the chosen microphone, or the system's default, into
// `path`, not started. Null with `error` set (or "" when the cause is
// reported otherwise) when there is none.
std::unique_ptr<Capture> openCapture(const CaptureFormat& format, const std::string& path,
                                     InterruptionHandler onInterrupted, std::string& error);

// The likely cause of a recording of nothing but exact zeros, in this
// system's terms.
std::string silenceCauseOf(const Capture& capture);

}  // namespace platform
