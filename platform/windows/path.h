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

// The classic limit of a Windows path (MAX_PATH), its terminating null
// included: longer ones reach the file system only in the \\?\ form, unless
// the system's long path setting is on and the program declares itself
// aware of it.
constexpr size_t kClassicPathLimit = 260;

// What the file functions must be given for `full`, an absolute path as
// Windows resolves it (GetFullPathNameW: backslashes only, no "." or ".."
// left): itself while it fits the classic limit or is already in the
// \\?\ form; otherwise its \\?\ form, which Windows takes as it stands up
// to 32,767 characters. C:\... becomes \\?\C:\..., \\.\C:\... \\?\C:\...,
// \\server\share\... \\?\UNC\server\share\...; other \\.\ names (devices,
// pipes) are left as they are.
inline std::wstring extendedLengthForm(const std::wstring& full) {
  if (full.size() < kClassicPathLimit) return full;
  const auto starts = [&full](const wchar_t* prefix) { return full.rfind(prefix, 0) == 0; };
  if (starts(L"\\\\?\\")) return full;
  const auto drive = [&full](size_t at) {
    return full.size() > at + 1 && full[at + 1] == L':' &&
           ((full[at] >= L'A' && full[at] <= L'Z') || (full[at] >= L'a' && full[at] <= L'z'));
  };
  if (starts(L"\\\\.\\")) return drive(4) ? L"\\\\?\\" + full.substr(4) : full;
  if (drive(0)) return L"\\\\?\\" + full;
  if (starts(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return full;
}

}  // namespace platform
