#pragma once

#include <string>

namespace platform {

// The last component of `path`, after the system's folder separators.
std::string fileName(const std::string& path);

// True when a recording can be written at `path`, judged without creating
// or changing anything; otherwise `error` names the path and the reason.
bool canWriteAt(const std::string& path, std::string& error);

}  // namespace platform
