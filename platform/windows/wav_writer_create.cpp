// Creating the WAV file on Windows: written through the handle the
// recorder claimed the file with, and the system's reason when it cannot.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>

#include "platform/audio/wav_writer.h"
#include "platform/libraries/sndfile.h"
#include "platform/text/one_line.h"
#include "platform/windows/output_claim.h"
#include "platform/windows/text.h"

namespace platform {

std::unique_ptr<WavWriter> WavWriter::create(const std::string& path, const CaptureFormat& format,
                                             std::string& error, std::uint64_t dataLimit) {
  // The file the recorder claimed (output_claim.h), from its start: a file
  // left by an earlier recording is written over. Should not even the
  // header fit (a full disk), the recorder removes a file it created.
  HANDLE handle = claimedOutputHandle(error);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
    error = "cannot write \"" + path + "\": " + errorText(GetLastError());
    CloseHandle(handle);
    return nullptr;
  }
  // libsndfile takes a C runtime descriptor and writes through its handle.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd == -1) {
    CloseHandle(handle);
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
    error = "cannot write \"" + path + "\": " + libraryText(sf_strerror(nullptr));
    return nullptr;
  }
  return opened(file, path, format, dataLimit);
}

std::string WavWriter::libraryText(const char* text) {
  // FormatMessageA's text, in the code page of the user's language
  // (Windows-1252 for "Datentr\xE4ger voll", 1251 for Russian); UTF-8 where
  // the system's code page is UTF-8, which the conversion also reads.
  const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(std::max(length, 1)), L'\0');
  if (length <= 0 || MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), length) != length) {
    // Not that code page after all: its ASCII kept, the rest unreadable.
    std::string ascii(text);
    for (char& c : ascii) c = static_cast<unsigned char>(c) < 0x80 ? c : '?';
    return oneLine(ascii);
  }
  wide.resize(static_cast<size_t>(length - 1));  // its terminating null
  return oneLine(toUtf8(wide));
}

}  // namespace platform
