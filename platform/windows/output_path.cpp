// Where a recording may be written, on Windows: the same checks and the
// same reasons as on Linux, in Windows' terms.
#include "platform/audio/output_path.h"

#include <windows.h>

#include "platform/windows/file_path.h"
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

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether we may add a file to `folder`, asked as the creation will ask
// it: a handle to the folder with the right to add a file, which the
// system grants or refuses by the folder's access list (a folder's
// read-only attribute means nothing to Windows), and the volume's
// read-only flag. Only a refusal counts: any other failure (a program
// holding the folder without sharing write access) is the creation's to
// meet or not.
bool folderTakesFiles(const std::wstring& folder, const std::string& path, std::string& error) {
  const HANDLE handle = CreateFileW(folder.c_str(), FILE_ADD_FILE, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD refused = GetLastError();
    if (refused == ERROR_ACCESS_DENIED || refused == ERROR_WRITE_PROTECT) {
      return fail(error, path, errorText(refused));
    }
    return true;
  }
  DWORD flags = 0;
  const bool readOnly =
      GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
      (flags & FILE_READ_ONLY_VOLUME) != 0;
  CloseHandle(handle);
  return readOnly ? fail(error, path, errorText(ERROR_WRITE_PROTECT)) : true;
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
  // NUL.wav, COM1.wav... open a device in any folder (on Windows 10), and
  // would be opened here to be looked at: refused by name first.
  if (namesADevice(path)) return fail(error, path, "not a regular file");
  const std::wstring wide = fileSystemPath(path);
  const DWORD target = GetFileAttributesW(wide.c_str());
  if (target != INVALID_FILE_ATTRIBUTES) {
    if (target & FILE_ATTRIBUTE_DIRECTORY) return fail(error, path, "Is a directory");
    if (target & FILE_ATTRIBUTE_READONLY) return fail(error, path, errorText(ERROR_ACCESS_DENIED));
    return true;
  }
  // Not found: the file, or a folder on the way; the folder says which.
  const DWORD missing = GetLastError();
  if (missing != ERROR_FILE_NOT_FOUND && missing != ERROR_PATH_NOT_FOUND) {
    return fail(error, path, errorText(missing));
  }
  // With its separator: a drive's or a share's root needs it.
  const std::wstring folder = folderOf(wide);
  const DWORD kind = GetFileAttributesW(folder.c_str());
  if (kind == INVALID_FILE_ATTRIBUTES) {
    const DWORD missingFolder = GetLastError();
    // "notes.txt\" is not found where notes.txt is a file: Linux's ENOTDIR.
    const DWORD named = GetFileAttributesW(folder.substr(0, folder.size() - 1).c_str());
    const bool file = named != INVALID_FILE_ATTRIBUTES && !(named & FILE_ATTRIBUTE_DIRECTORY);
    return fail(error, path, errorText(file ? ERROR_DIRECTORY : missingFolder));
  }
  if (!(kind & FILE_ATTRIBUTE_DIRECTORY)) return fail(error, path, errorText(ERROR_DIRECTORY));
  return folderTakesFiles(folder, path, error);
}

}  // namespace platform
