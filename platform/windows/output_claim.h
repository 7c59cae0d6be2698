// One recording per file on Windows: the recording holds its file open
// without sharing write or delete access, so that a second recorder on the
// same path (a double press with a fixed file name) is turned away before
// it touches the file, instead of both writing it.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

// Opens (or creates, empty) the file at `path` for this recording, held
// until the process ends, which lets go of it however it ends: a file left
// by a finished or killed recording is claimed again as any other. Others
// may still read it (a parent watching it grow). False, with `error` set,
// when another recording holds the file or it cannot be opened; the file is
// then as it was.
bool claimOutput(const std::string& path, std::string& error);

// A handle of the claimed file for the writer (its own to close), or
// INVALID_HANDLE_VALUE with `error` set.
HANDLE claimedOutputHandle(std::string& error);

// For a recording that never started: removes the file claimOutput
// created, so that nothing is left where nothing was recorded. A file that
// was there before stays.
void abandonOutput();

}  // namespace platform
