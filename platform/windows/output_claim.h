// One recording per file on Windows (claimOutput and abandonOutput,
// declared in platform/recorder/system_capture.h): the recording holds its
// file open from the construction until the process ends, without sharing
// write or delete access, so that a second recorder on the same path (a
// double press with a fixed file name) gets ERROR_SHARING_VIOLATION and is
// turned away before it touches the file. Others may still read it (a
// parent watching it grow). The process's end lets go of it however it
// ends: a file left by a finished or killed recording is claimed again as
// any other. A recording that never started removes a file it created.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

// A handle of the claimed file for the writer (its own to close), or
// INVALID_HANDLE_VALUE with `error` set.
HANDLE claimedOutputHandle(std::string& error);

}  // namespace platform
