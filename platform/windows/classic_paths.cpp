// The tests' tool only: the file functions refuse a plain path of 260
// characters or more, as Windows does without its long path setting. Wine
// takes such paths, so without this a file call that skips the \\?\ form
// (fileSystemPath) would pass every test and fail on Windows.
//
// Each function the Windows layer names paths to is reached through its
// import pointer (__imp_NAME, as the compiler calls a dllimport function);
// defining that pointer here, in an object linked before kernel32's import
// library, routes the calls through the gate to the real function.
#include <windows.h>

#include <cwchar>

#include "platform/windows/path.h"

namespace {

bool refused(const wchar_t* path) {
  if (path == nullptr || std::wcslen(path) < platform::kClassicPathLimit) return false;
  if (std::wcsncmp(path, L"\\\\?\\", 4) == 0) return false;
  SetLastError(ERROR_PATH_NOT_FOUND);  // what Windows gives for such a path
  return true;
}

template <typename Function>
Function real(const char* name) {
  // kernel32 is loaded in every process; the pointer never changes.
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

HANDLE WINAPI createFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                         DWORD disposition, DWORD flags, HANDLE model) {
  static const auto call = real<decltype(&CreateFileW)>("CreateFileW");
  if (refused(path)) return INVALID_HANDLE_VALUE;
  return call(path, access, share, security, disposition, flags, model);
}

DWORD WINAPI fileAttributes(LPCWSTR path) {
  static const auto call = real<decltype(&GetFileAttributesW)>("GetFileAttributesW");
  if (refused(path)) return INVALID_FILE_ATTRIBUTES;
  return call(path);
}

BOOL WINAPI fileAttributesEx(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  static const auto call = real<decltype(&GetFileAttributesExW)>("GetFileAttributesExW");
  if (refused(path)) return FALSE;
  return call(path, level, info);
}

}  // namespace

// The import pointers, by their linker names.
extern "C" {
extern decltype(&CreateFileW) const tavrikCreateFileW __asm__("__imp_CreateFileW");
decltype(&CreateFileW) const tavrikCreateFileW = createFile;
extern decltype(&GetFileAttributesW)
    const tavrikGetFileAttributesW __asm__("__imp_GetFileAttributesW");
decltype(&GetFileAttributesW) const tavrikGetFileAttributesW = fileAttributes;
extern decltype(&GetFileAttributesExW)
    const tavrikGetFileAttributesExW __asm__("__imp_GetFileAttributesExW");
decltype(&GetFileAttributesExW) const tavrikGetFileAttributesExW = fileAttributesEx;
}
