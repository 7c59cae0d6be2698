// Creating the WAV file on a POSIX system.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/audio/wav_writer.h"
#include "platform/libraries/sndfile.h"
#include "platform/text/one_line.h"

namespace platform {

std::unique_ptr<WavWriter> WavWriter::create(const std::string& path, const CaptureFormat& format,
                                             std::string& error, std::uint64_t dataLimit) {
  // O_NONBLOCK: should a FIFO appear at the path, fail instead of hanging.
  // O_EXCL first, to know whether the file is ours to remove should not
  // even the header fit (a full disk).
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NONBLOCK;
  bool created = true;
  int fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
  if (fd == -1 && errno == EEXIST) {
    created = false;
    fd = open(path.c_str(), kFlags | O_TRUNC);
  }
  if (fd == -1) {
    error = "cannot write \"" + path + "\": " + oneLine(std::strerror(errno));
    return nullptr;
  }
  SF_INFO info{};
  info.samplerate = static_cast<int>(format.rate);
  info.channels = format.channels;
  info.format = format.fileFormat;
  // With close_desc set, libsndfile closes the descriptor itself when the
  // open fails: closing it again here could close a descriptor that the
  // sound server's thread has opened in the meantime.
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (file == nullptr) {
    error = "cannot write \"" + path + "\": " + libraryText(sf_strerror(nullptr));
    if (created) unlink(path.c_str());  // nothing left where nothing could be written
    return nullptr;
  }
  return opened(file, path, format, dataLimit);
}

// The C library's and libsndfile's texts are the locale's; the tool's locale
// is "C" (ASCII) unless a library changes it.
std::string WavWriter::libraryText(const char* text) { return oneLine(text); }

}  // namespace platform
