// Standard streams, paths, file sizes and process exit on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/file_path.h"
#include "platform/windows/path.h"
#include "platform/windows/standard_error.h"
#include "platform/windows/startup_jobs.h"
#include "platform/windows/text.h"

namespace platform {

namespace {

HANDLE openNul() {
  return CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

// The working directory, or "" when it cannot be read.
std::wstring currentDirectory() {
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return {};
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(length);
  }
}

}  // namespace

void protectStandardStreams() {
  // A private copy of the parent's stderr carries our lines; none when the
  // parent gave us none, and then the lines go nowhere.
  HANDLE parent = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE kept = INVALID_HANDLE_VALUE;
  if (parent == nullptr || parent == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), parent, GetCurrentProcess(), &kept, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    kept = INVALID_HANDLE_VALUE;
  }
  keepParentStandardError(kept);

  // Libraries may print to stderr (the C runtime's, or the handle); the
  // parent must only ever see our own lines.
  HANDLE nul = openNul();
  if (nul != INVALID_HANDLE_VALUE && !SetStdHandle(STD_ERROR_HANDLE, nul)) CloseHandle(nul);
  const int nulFd = _open("NUL", _O_WRONLY | _O_BINARY);
  if (nulFd != -1) {
    (void)_dup2(nulFd, 2);  // on failure fd 2 stays the parent's: nothing of ours writes there
    _close(nulFd);
  }
}

std::string absolutePath(const std::string& operand) {
  // As on Linux: an absolute operand is kept exactly as given, and a
  // relative one is placed in the working directory as it is written.
  if (isAbsolutePath(operand)) return operand;
  if (!isRootOrDriveRelative(operand)) {
    const std::wstring cwd = currentDirectory();
    if (cwd.empty()) return operand;  // no working directory to resolve against
    std::string path = toUtf8(cwd);
    if (operand.empty()) return path;
    if (!isSeparator(path.back())) path += '\\';
    return path + operand;
  }
  // \rec.wav (the working directory's drive) and C:rec.wav (that drive's
  // own working directory): only Windows knows where those are.
  const std::wstring full = fullPathOf(toUtf16(operand));
  return full.empty() ? operand
                      : toUtf8(full);  // not a path Windows can resolve: the check says why
}

std::int64_t fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!GetFileAttributesExW(fileSystemPath(path).c_str(), GetFileExInfoStandard, &info)) return -1;
  return (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

bool writeStandardOutput(std::string_view bytes) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!WriteFile(out, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

void exitProcess(int status) {
  letOutStandardError();
  letStartUpJobsFinish(std::chrono::milliseconds(500));
  // As _exit on Linux: nothing runs after the verdict. ExitProcess would
  // detach every DLL while the capture thread may still be inside the
  // audio stack. Lines have gone out (or been given up) and the recorder
  // has closed its file in stop().
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));  // only if termination could not be started
}

}  // namespace platform
