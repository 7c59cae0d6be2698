// One recording per file: a second recorder on a path that one is recording
// (a double press with a fixed file name) is turned away before it touches
// the file, instead of both writing it and both reporting a clean stop.
#pragma once

#include <string>

namespace platform {

// Claims `path` for this recording with an advisory lock (flock) held until
// the process ends, which releases it however it ends: a file left by a
// finished or killed recording is claimed again as any other. A missing
// file is created empty first, so that two recorders starting at once on a
// new path lock the same file. False, with `error` set, when another
// recording holds the file or it cannot be opened; the file is then as it
// was.
bool claimOutput(const std::string& path, std::string& error);

// For a recording that never started: removes the file claimOutput
// created, so that nothing is left where nothing was recorded. A file that
// was there before stays.
void abandonOutput();

}  // namespace platform
