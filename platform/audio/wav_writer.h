#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/capture_format.h"

namespace platform {

// The most sample bytes a WAV header can describe: its RIFF size field
// (file size - 8) is 32 bits and the header before the samples is 44 bytes.
inline constexpr std::uint64_t kWavDataLimit = 0xFFFFFFFFull - 36;

// Appends samples to a WAV file whose header is rewritten after every
// write, so the file on disk stays valid even if the process is killed.
class WavWriter {
 public:
  // Creates or truncates `path`; null with `error` set on failure. Each
  // system opens files its own way (posix/, windows/).
  static std::unique_ptr<WavWriter> create(const std::string& path, const CaptureFormat& format,
                                           std::string& error,
                                           std::uint64_t dataLimit = kWavDataLimit);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends whole frames of native-endian 16-bit samples.
  // False once the file takes no more; failure() then says why.
  bool write(const void* samples, std::size_t bytes);

  // Finishes the header and closes the file; later writes fail.
  void close();

  const std::string& failure() const { return failure_; }

  // What has gone into the file so far: a recording of nothing but exact
  // zeros is told apart from one that heard something.
  std::int64_t framesWritten() const { return framesWritten_; }
  bool wroteNonZeroSample() const { return wroteNonZeroSample_; }

 private:
  WavWriter(SNDFILE* file, std::string path, std::uint64_t dataLimit, std::size_t frameBytes);

  // The writer of a file that libsndfile has just opened for writing.
  static std::unique_ptr<WavWriter> opened(SNDFILE* file, std::string path,
                                           const CaptureFormat& format, std::uint64_t dataLimit);

  void noteWritten(const short* samples, std::size_t count);

  // A libsndfile text (sf_strerror) as a line may hold it: on one line, in
  // UTF-8. Each system defines it beside create(): on Windows libsndfile
  // words system errors in the ANSI code page.
  static std::string libraryText(const char* text);

  SNDFILE* file_;
  std::string path_;
  std::uint64_t room_;  // sample bytes the header can still describe
  std::string failure_;
  std::size_t frameBytes_;
  std::int64_t framesWritten_ = 0;
  bool wroteNonZeroSample_ = false;
};

}  // namespace platform
