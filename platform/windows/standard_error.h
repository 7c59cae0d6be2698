// The parent's standard error on Windows.
#pragma once

#include <windows.h>

namespace platform {

// Takes `handle` (ours to keep) as the place where writeStandardError's
// lines go; INVALID_HANDLE_VALUE sends them nowhere.
void keepParentStandardError(HANDLE handle);

// At the exit: lets out the lines still held (an exit before both stops
// were heard, such as the usage line's) and waits for them as a line is
// waited for.
void letOutStandardError();

}  // namespace platform
