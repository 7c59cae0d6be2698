// Windows path shapes, in UTF-8 as the logic holds them.
#pragma once

#include <string>

namespace platform {

inline bool isSeparator(char c) { return c == '\\' || c == '/'; }

inline bool hasDrive(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// C:\... or C:/..., and \\server\share\... with the \\?\ and \\.\ forms.
inline bool isAbsolutePath(const std::string& path) {
  if (hasDrive(path)) return path.size() >= 3 && isSeparator(path[2]);
  return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

// \rec.wav or C:rec.wav: relative, but not to the working directory alone.
inline bool isRootOrDriveRelative(const std::string& path) {
  return !isAbsolutePath(path) && (hasDrive(path) || (!path.empty() && isSeparator(path[0])));
}

// \\.\ followed by something other than a drive: a device (\\.\NUL,
// \\.\COM1) or a pipe, never a file. (\\.\C:\... names a file on C:.)
inline bool isDeviceNamespace(const std::string& path) {
  if (path.size() < 4 || !isSeparator(path[0]) || !isSeparator(path[1]) || path[2] != '.' ||
      !isSeparator(path[3])) {
    return false;
  }
  return !hasDrive(path.substr(4));
}

}  // namespace platform
