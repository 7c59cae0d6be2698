// Reads a WAV file byte by byte, trusting nothing, so tests can tell whether
// a file a player would open says what it holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

struct WavFile {
  std::uint64_t fileBytes = 0;
  std::uint32_t riffSize = 0;  // what the header claims: file size - 8
  std::uint16_t formatTag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sampleRate = 0;
  std::uint16_t bitsPerSample = 0;
  std::uint64_t dataOffset = 0;
  std::uint32_t dataSize = 0;         // what the header claims
  std::vector<std::int16_t> samples;  // the 16-bit samples actually present

  // Header and file agree: RIFF size and data size describe exactly the bytes on disk.
  bool consistent() const {
    return riffSize + 8ull == fileBytes && dataOffset + dataSize == fileBytes;
  }
  // What a file killed at any instant must be. The samples reach the disk
  // before the header that counts them (no call writes both at once), so a
  // kill between the two leaves the last write's samples past the RIFF
  // chunk, where readers do not look; the header itself must agree with
  // itself, count whole frames, and claim no byte the disk lacks.
  bool intactAfterKill(double mostUncountedSeconds) const {
    const std::uint64_t frame = std::uint64_t{channels} * (bitsPerSample / 8);
    const std::uint64_t described = dataOffset + dataSize;
    if (frame == 0 || sampleRate == 0 || described > fileBytes) return false;
    const double uncounted = static_cast<double>(fileBytes - described) / frame / sampleRate;
    return riffSize + 8ull == described && dataSize % frame == 0 &&
           uncounted <= mostUncountedSeconds;
  }
  double seconds() const {
    return channels == 0 || sampleRate == 0
               ? 0
               : static_cast<double>(samples.size()) / channels / sampleRate;
  }
};

// nullopt when the file is missing or not a RIFF/WAVE file with fmt and data.
std::optional<WavFile> readWav(const std::string& path);

// Waits until the file at `path` holds at least `seconds` of audio: a test
// that needs so much recorded asks the file, not the clock (a busy machine
// starts the audio late). False when `timeout` passed first.
bool waitForAudio(const std::string& path, double seconds,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The longest run of near-silent samples, as [first, end) indexes, if it
// lasts between `shortest` and `longest` samples: where a muted tone fell.
std::optional<std::pair<size_t, size_t>> quietRun(const std::vector<std::int16_t>& samples,
                                                  size_t shortest, size_t longest);

// The frequency of a pure tone, from its rising zero crossings.
double toneFrequency(const std::vector<std::int16_t>& samples, std::uint32_t sampleRate);

// The share of the signal's periods (rising zero crossing to the next)
// that last one period of `hz`, within 10 %: near 1 for that tone alone,
// whatever a few breaks do to the average; near 0 where it is absent.
double toneShare(const std::vector<std::int16_t>& samples, std::uint32_t sampleRate, double hz);

// How many samples at the end are quieter than `level`.
size_t trailingQuiet(const std::vector<std::int16_t>& samples, int level);

}  // namespace test
