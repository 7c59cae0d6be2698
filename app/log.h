#pragma once

#include <string_view>

#include "app/exit_status.h"

// Writes "tavrik-mic: <message>\n" to standard error in a single write.
void log(std::string_view message);

// The one way the tool ends: the line that explains the status, then the exit.
[[noreturn]] void logAndExit(std::string_view message, ExitStatus status);
