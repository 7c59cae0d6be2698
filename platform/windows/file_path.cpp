#include "platform/windows/file_path.h"

#include <windows.h>

#include <vector>

#include "platform/windows/path.h"
#include "platform/windows/text.h"

namespace platform {

std::wstring fullPathOf(const std::wstring& path) {
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    const DWORD length =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) return {};
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(length);
  }
}

std::wstring fileSystemPath(const std::string& path) {
  const std::wstring wide = toUtf16(path);
  if (wide.size() < kClassicPathLimit) return wide;
  const std::wstring full = fullPathOf(wide);
  return full.empty() ? wide : extendedLengthForm(full);
}

bool namesADevice(const std::string& path) {
  if (isDeviceNamespace(path)) return true;
  // \\?\ names are taken as they stand, and \\.\C:\... names a file on C:.
  if (path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) &&
      (path[2] == '?' || path[2] == '.') && isSeparator(path[3])) {
    return false;
  }
  // Which names are devices depends on the Windows version (Windows 11
  // dropped NUL.wav and COM1.wav, keeping only the bare names): ask the
  // version we run on, through the same resolution CreateFileW makes.
  return fullPathOf(toUtf16(path)).rfind(L"\\\\.\\", 0) == 0;
}

}  // namespace platform
