// A recording's path as the Windows file functions must be given it.
#pragma once

#include <string>

namespace platform {

// `path` as Windows resolves it (GetFullPathNameW): absolute, backslashes
// only, "." and ".." applied, trailing dots and spaces of the last name
// dropped, and a name Windows reserves for a device (NUL.wav, COM1.wav on
// Windows 10, in any folder) as that device, \\.\NUL. Empty when Windows
// cannot resolve it.
std::wstring fullPathOf(const std::wstring& path);

// The UTF-16 path to hand to CreateFileW and the other file functions for
// `path` (absolute, UTF-8): as given while it fits the classic limit,
// otherwise its \\?\ form, so that a long path works whether or not the
// system's long path setting is on.
std::wstring fileSystemPath(const std::string& path);

// True when opening `path` would open a device rather than a file: a
// device's own name (\\.\NUL), or a name Windows reserves for one in every
// folder. Asked without opening anything (opening COM1 would open the
// serial port).
bool namesADevice(const std::string& path);

}  // namespace platform
