#pragma once

#include "platform/platform.h"

// The capture format handed to the recorder: 16 kHz mono 16-bit
// little-endian linear PCM.
extern platform::Settings settings;

// Constructs the recorder for outputURL and starts recording; returns with
// capture under way, or ends the process (ExitRecorderInitFailed or
// ExitRecordFailed).
void startRecorder();
