/*
 * Appends 16-bit samples to a WAV file through libsndfile while tracking how many more bytes the
 * header can describe. opened() wraps a fresh handle, write() uses up the remaining room and keeps
 * the first failure, and close() ends the file. After a failure or a close, further writes return
 * false.
 */
#include "platform/audio/wav_writer.h"

#include <algorithm>

#include "platform/libraries/sndfile.h"
#include "platform/text/one_line.h"

namespace platform {

std::unique_ptr<WavWriter> WavWriter::opened(SNDFILE* file, std::string path,
                                             const CaptureFormat& format, std::uint64_t dataLimit) {
  // The header written on open claims a RIFF size of 8 until the first
  // update; a recording killed before its first samples must still parse.
  sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  const std::size_t frameBytes = format.frameBytes();
  // Rounds the limit down to whole frames, so that reaching it does not split one: with 4-byte
  // frames, 4294967259 bytes become 4294967256.
  return std::unique_ptr<WavWriter>(
      new WavWriter(file, std::move(path), dataLimit / frameBytes * frameBytes, frameBytes));
}

WavWriter::WavWriter(SNDFILE* file, std::string path, std::uint64_t dataLimit,
                     std::size_t frameBytes)
    : file_(file), path_(std::move(path)), room_(dataLimit), frameBytes_(frameBytes) {}

WavWriter::~WavWriter() { close(); }

void WavWriter::noteWritten(const short* samples, std::size_t count) {
  framesWritten_ += static_cast<std::int64_t>(count * sizeof(short) / frameBytes_);
  if (wroteNonZeroSample_) return;
  wroteNonZeroSample_ = std::any_of(samples, samples + count, [](short s) { return s != 0; });
}

bool WavWriter::write(const void* samples, std::size_t bytes) {
  if (file_ == nullptr || !failure_.empty()) return false;
  // The part that still fits is written before the limit is reported, so the file is filled to its
  // last whole frame.
  const std::size_t fitting = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, room_));
  const auto items = static_cast<sf_count_t>(fitting / sizeof(short));
  const sf_count_t written = sf_write_short(file_, static_cast<const short*>(samples), items);
  room_ -= static_cast<std::uint64_t>(written) * sizeof(short);
  noteWritten(static_cast<const short*>(samples), static_cast<std::size_t>(written));
  if (written != items) {
    failure_ = "cannot write \"" + path_ + "\": " + libraryText(sf_strerror(file_));
  } else if (fitting < bytes) {
    failure_ = "\"" + path_ + "\" reached 4 GiB, the most a WAV file can hold";
  }
  return failure_.empty();
}

void WavWriter::close() {
  // The destructor calls this again after an explicit close(), and the handle must be closed only
  // once.
  if (file_ == nullptr) return;
  sf_close(file_);
  file_ = nullptr;
}

}  // namespace platform
