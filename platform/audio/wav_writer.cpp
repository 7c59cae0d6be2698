#include "platform/audio/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/libraries/sndfile.h"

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
    error = "cannot write \"" + path + "\": " + std::strerror(errno);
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
    error = "cannot write \"" + path + "\": " + sf_strerror(nullptr);
    if (created) unlink(path.c_str());  // nothing left where nothing could be written
    return nullptr;
  }
  // The header written on open claims a RIFF size of 8 until the first
  // update; a recording killed before its first samples must still parse.
  sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  const std::size_t frameBytes = format.frameBytes();
  return std::unique_ptr<WavWriter>(new WavWriter(file, path, dataLimit / frameBytes * frameBytes));
}

WavWriter::WavWriter(SNDFILE* file, std::string path, std::uint64_t dataLimit)
    : file_(file), path_(std::move(path)), room_(dataLimit) {}

WavWriter::~WavWriter() { close(); }

bool WavWriter::write(const void* samples, std::size_t bytes) {
  if (file_ == nullptr || !failure_.empty()) return false;
  const std::size_t fitting = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, room_));
  const auto items = static_cast<sf_count_t>(fitting / sizeof(short));
  const sf_count_t written = sf_write_short(file_, static_cast<const short*>(samples), items);
  room_ -= static_cast<std::uint64_t>(written) * sizeof(short);
  if (written != items) {
    failure_ = "cannot write \"" + path_ + "\": " + sf_strerror(file_);
  } else if (fitting < bytes) {
    failure_ = "\"" + path_ + "\" reached 4 GiB, the most a WAV file can hold";
  }
  return failure_.empty();
}

void WavWriter::close() {
  if (file_ == nullptr) return;
  sf_close(file_);
  file_ = nullptr;
}

}  // namespace platform
