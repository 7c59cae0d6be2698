#pragma once

#include <string_view>

// The microphone authorization status read at start-up.
extern long authStatus;

// The name of an authorization status; "unknown" for values without one.
std::string_view describeAuth(long status);

// Reads the status, asks the user on first use, and returns when the tool may
// go on; ends the process with ExitAccessRefused otherwise.
void runAuthorizationGate();
