// Where a recording may be written, on Windows: the same checks and the
// same reasons as on Linux, in Windows' terms.
#include "platform/audio/output_path.h"

#include <windows.h>

#include "platform/windows/path.h"
#include "platform/windows/text.h"

namespace platform {

namespace {

bool fail(std::string& error, const std::string& path, const std::string& reason) {
  error = "cannot write \"" + path + "\": " + reason;
  return false;
}

std::wstring folderOf(const std::wstring& path) {
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

}  // namespace

std::string fileName(const std::string& path) {
  const size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

bool canWriteAt(const std::string& path, std::string& error) {
  // Paths arrive absolute unless the working directory could not be found.
  if (!isAbsolutePath(path)) {
    return fail(error, path, "the working directory it is relative to cannot be found");
  }
  if (isDeviceNamespace(path)) return fail(error, path, "not a regular file");
  const std::wstring wide = toUtf16(path);
  const DWORD target = GetFileAttributesW(wide.c_str());
  if (target != INVALID_FILE_ATTRIBUTES) {
    if (target & FILE_ATTRIBUTE_DIRECTORY) return fail(error, path, "Is a directory");
    if (target & FILE_ATTRIBUTE_READONLY) return fail(error, path, errorText(ERROR_ACCESS_DENIED));
    return true;
  }
  const DWORD missing = GetLastError();
  if (missing != ERROR_FILE_NOT_FOUND) return fail(error, path, errorText(missing));
  // Whether we may create a file in the folder is the folder's access list's
  // to say, which only the creation itself asks; it reports why it failed.
  const DWORD folder = GetFileAttributesW(folderOf(wide).c_str());
  if (folder == INVALID_FILE_ATTRIBUTES) return fail(error, path, errorText(GetLastError()));
  if (!(folder & FILE_ATTRIBUTE_DIRECTORY)) return fail(error, path, errorText(ERROR_DIRECTORY));
  return true;
}

}  // namespace platform
