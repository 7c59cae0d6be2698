// The parent's standard error on Windows.
#pragma once

#include <windows.h>

namespace platform {

// Takes `handle` (ours to keep) as the place where writeStandardError's
// lines go; INVALID_HANDLE_VALUE sends them nowhere.
void keepParentStandardError(HANDLE handle);

}  // namespace platform
