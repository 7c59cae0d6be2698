// Creating the WAV file on Windows: the path in UTF-16, so that any name
// Windows can store works, and the system's reason when it cannot be made.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/audio/wav_writer.h"
#include "platform/libraries/sndfile.h"
#include "platform/text/one_line.h"
#include "platform/windows/text.h"

namespace platform {

namespace {

// Others may read the file while we write it (the parent may watch it
// grow), and delete or rename it.
constexpr DWORD kShared = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE openForWriting(const std::wstring& path, DWORD disposition) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShared, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::unique_ptr<WavWriter> WavWriter::create(const std::string& path, const CaptureFormat& format,
                                             std::string& error, std::uint64_t dataLimit) {
  // CREATE_NEW first, to know whether the file is ours to remove should
  // not even the header fit (a full disk).
  const std::wstring wide = toUtf16(path);
  bool created = true;
  HANDLE handle = openForWriting(wide, CREATE_NEW);
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
    created = false;
    handle = openForWriting(wide, TRUNCATE_EXISTING);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    error = "cannot write \"" + path + "\": " + errorText(GetLastError());
    return nullptr;
  }
  // A reserved name (NUL, COM1, CON.wav...) opens a device, in any folder.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    error = "cannot write \"" + path + "\": not a regular file";
    return nullptr;
  }
  // libsndfile takes a C runtime descriptor and writes through its handle.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd == -1) {
    CloseHandle(handle);
    if (created) DeleteFileW(wide.c_str());
    error = "cannot write \"" + path + "\": out of file descriptors";
    return nullptr;
  }
  SF_INFO info{};
  info.samplerate = static_cast<int>(format.rate);
  info.channels = format.channels;
  info.format = format.fileFormat;
  // With close_desc set, libsndfile closes the handle itself when the open fails.
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (file == nullptr) {
    error = "cannot write \"" + path + "\": " + oneLine(sf_strerror(nullptr));
    if (created) DeleteFileW(wide.c_str());  // nothing left where nothing could be written
    return nullptr;
  }
  return opened(file, path, format, dataLimit);
}

}  // namespace platform
