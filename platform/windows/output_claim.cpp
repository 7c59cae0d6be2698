#include "platform/windows/output_claim.h"

#include "platform/recorder/system_capture.h"
#include "platform/windows/file_path.h"
#include "platform/windows/text.h"

namespace platform {

namespace {

// The file this process claimed. Its handle stays open until the process
// ends: closing it would let another recorder in.
struct Claim {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool created = false;
  std::string path;
};

Claim& claim() {
  static Claim held;
  return held;
}

// Read sharing only: a second writer or a delete is refused while we hold
// it (ERROR_SHARING_VIOLATION). DELETE access lets a recording that never
// started remove the file it created through this handle.
HANDLE openForClaim(const std::wstring& path, DWORD disposition) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool claimOutput(const std::string& path, std::string& error) {
  const std::wstring wide = fileSystemPath(path);
  // No truncation: the file is another recording's until the open says not.
  bool created = true;
  HANDLE handle = openForClaim(wide, CREATE_NEW);
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
    created = false;
    handle = openForClaim(wide, OPEN_EXISTING);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD refused = GetLastError();
    error = refused == ERROR_SHARING_VIOLATION
                ? "\"" + path + "\" is in use by another recording"
                : "cannot write \"" + path + "\": " + errorText(refused);
    return false;
  }
  // A reserved name (NUL, COM1, CON.wav...) opens a device, in any folder.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    error = "cannot write \"" + path + "\": not a regular file";
    return false;
  }
  claim() = Claim{handle, created, path};
  return true;
}

HANDLE claimedOutputHandle(std::string& error) {
  const Claim& held = claim();
  HANDLE copy = INVALID_HANDLE_VALUE;
  const HANDLE self = GetCurrentProcess();
  if (held.handle == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(self, held.handle, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    error = "cannot write \"" + held.path + "\": " +
            errorText(held.handle == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : GetLastError());
    return INVALID_HANDLE_VALUE;
  }
  return copy;
}

void abandonOutput() {
  Claim& held = claim();
  if (held.handle == INVALID_HANDLE_VALUE || !held.created) return;
  // Removed once the last handle of it closes (the writer's, should a
  // capture thread still hold it, at the exit); still held until then.
  FILE_DISPOSITION_INFO remove{};
  remove.DeleteFile = TRUE;
  (void)SetFileInformationByHandle(held.handle, FileDispositionInfo, &remove, sizeof remove);
  held.created = false;
}

}  // namespace platform
