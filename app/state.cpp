/*
 * Defines the shared state; a null globalRecorder means no recorder exists yet.
 */
#include "app/state.h"

std::string outputURL;
platform::Recorder* globalRecorder = nullptr;
platform::SignalSource* termSource = nullptr;
platform::SignalSource* intSource = nullptr;
