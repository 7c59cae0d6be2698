/*
 * Reads a recorded WAV file back and measures the tone in its samples. readWav walks the file's
 * chunks to the format and the audio; the measuring functions work on plain 16-bit samples, by
 * rising zero crossings for the tone's pitch and by amplitude for silence. waitForAudio reads the
 * file again and again until it holds enough.
 */
#include "tests/support/wav_file.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/support/child_process.h"

namespace test {

namespace {

std::uint32_t le32(const std::string& bytes, size_t at) {
  std::uint32_t value = 0;
  // Goes from the highest byte down. The cast keeps bytes from 0x80 up from turning negative: 80
  // 3E 00 00 gives 16000.
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::uint16_t le16(const std::string& bytes, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

}  // namespace

std::optional<WavFile> readWav(const std::string& path) {
  if (!fileExists(path)) return std::nullopt;
  const std::string bytes = readFile(path);
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return std::nullopt;
  }
  WavFile wav;
  wav.fileBytes = bytes.size();
  wav.riffSize = le32(bytes, 4);
  bool haveFormat = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::uint32_t size = le32(bytes, at + 4);
    // The 24 bytes are the chunk's 8-byte header and the 16 bytes of format fields.
    if (id == "fmt " && at + 24 <= bytes.size()) {
      wav.formatTag = le16(bytes, at + 8);
      wav.channels = le16(bytes, at + 10);
      wav.sampleRate = le32(bytes, at + 12);
      wav.bitsPerSample = le16(bytes, at + 22);
      haveFormat = true;
    } else if (id == "data") {
      wav.dataOffset = at + 8;
      wav.dataSize = size;
      // The header may promise more than the file holds: with 32000 declared and 1000 bytes
      // present, 500 samples are read, while dataSize keeps the 32000.
      const size_t present = std::min<size_t>(size, bytes.size() - wav.dataOffset);
      wav.samples.resize(present / 2);
      if (!wav.samples.empty()) {
        std::memcpy(wav.samples.data(), bytes.data() + wav.dataOffset, wav.samples.size() * 2);
      }
      // The walk ends at the audio, so a format chunk must have come before it.
      return haveFormat ? std::optional(wav) : std::nullopt;
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

std::optional<std::pair<size_t, size_t>> quietRun(const std::vector<std::int16_t>& samples,
                                                  size_t shortest, size_t longest) {
  constexpr int kQuiet = 200;  // the tone peaks near 16000; a muted one is 0
  std::pair<size_t, size_t> best{0, 0};
  size_t start = 0;
  // Runs one step past the end, so that a quiet run reaching the last sample is closed too. Runs
  // are half-open: loud samples at 0 and 5 with quiet between them give {1, 5}. The first of
  // equally long runs wins, and only the longest is held against the limits.
  for (size_t i = 0; i <= samples.size(); ++i) {
    const bool quiet = i < samples.size() && std::abs(samples[i]) < kQuiet;
    if (quiet) continue;
    if (i - start > best.second - best.first) best = {start, i};
    start = i + 1;
  }
  const size_t length = best.second - best.first;
  if (length < shortest || length > longest) return std::nullopt;
  return best;
}

double toneFrequency(const std::vector<std::int16_t>& samples, std::uint32_t sampleRate) {
  size_t first = 0;
  size_t last = 0;
  size_t crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  // Crossings at 10, 46 and 83 bound two periods in 73 samples: at 16000 Hz, about 438 Hz.
  return static_cast<double>(crossings - 1) * sampleRate / static_cast<double>(last - first);
}

double toneShare(const std::vector<std::int16_t>& samples, std::uint32_t sampleRate, double hz) {
  const double period = sampleRate / hz;
  size_t periods = 0;
  size_t matching = 0;
  size_t last = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (!(samples[i - 1] < 0 && samples[i] >= 0)) continue;
    // 0 means no crossing yet, which is unambiguous because `i` starts at 1. For 500 Hz at 16000
    // the period is 32, and gaps of 29 to 35 samples match.
    if (last != 0) {
      ++periods;
      if (std::abs(static_cast<double>(i - last) - period) <= 0.1 * period) ++matching;
    }
    last = i;
  }
  return periods == 0 ? 0 : static_cast<double>(matching) / static_cast<double>(periods);
}

size_t trailingQuiet(const std::vector<std::int16_t>& samples, int level) {
  size_t quiet = 0;
  while (quiet < samples.size() && std::abs(int{samples[samples.size() - 1 - quiet]}) < level) {
    ++quiet;
  }
  return quiet;
}

bool waitForAudio(const std::string& path, double seconds, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The time is checked before each read, so a timeout of zero gives false without looking at the
  // file.
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<WavFile> wav = readWav(path);
    if (wav && wav->seconds() >= seconds) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace test
