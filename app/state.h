#pragma once

#include <string>

#include "platform/platform.h"

// Process-wide state, written on the main thread during start-up.
extern std::string outputURL;               // absolute path of the output file
extern platform::Recorder* globalRecorder;  // lives until the process exits
extern platform::SignalSource* termSource;
extern platform::SignalSource* intSource;
