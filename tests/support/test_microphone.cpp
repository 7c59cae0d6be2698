#include "tests/support/test_microphone.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace test {

TestMicrophone::TestMicrophone(const std::string& options)
    : upstream_(options.find("--source latent") != std::string::npos ||
                (options.find("--server pipewire") != std::string::npos &&
                 options.find("--source feed") == std::string::npos)) {
  chmod(dir_.path().c_str(), 0755);  // reachable by other users too
  started_ = run("start", options) == 0;
}

TestMicrophone::~TestMicrophone() { run("stop"); }

int TestMicrophone::run(const std::string& command, const std::string& options) {
  const std::string line =
      std::string(TAVRIK_TESTMIC) + " " + command + " " + dir_.path() + " " + options;
  return std::system(line.c_str());
}

int TestMicrophone::client(const std::string& command) const {
  const std::string line = "export " + server() + " PIPEWIRE_RUNTIME_DIR=" + pipewireRuntime() +
                           "; (" + command + ") >/dev/null 2>&1";
  return std::system(line.c_str());
}

std::vector<std::string> startLines(const std::string& output) {
  return {"tavrik-mic: starting (output=" + output + ")", "tavrik-mic: TCC mic auth=3 (authorized)",
          "tavrik-mic: constructing AVAudioRecorder…",
          "tavrik-mic: AVAudioRecorder constructed; calling record()…",
          "tavrik-mic: recording started"};
}

std::vector<std::string> cleanStopLines(const std::string& output, const std::string& reason,
                                        std::uint64_t size) {
  std::vector<std::string> lines = startLines(output);
  lines.push_back("tavrik-mic: stopping (reason=" + reason + ")");
  lines.push_back("tavrik-mic: post-stop file size=" + std::to_string(size) + " bytes");
  lines.push_back("tavrik-mic: clean stop, " + std::to_string(size) + " bytes captured");
  return lines;
}

double toneOf(const WavFile& wav) {
  const std::vector<std::int16_t> settled(
      wav.samples.begin() + std::min<size_t>(160, wav.samples.size()), wav.samples.end());
  return toneFrequency(settled, wav.sampleRate);
}

}  // namespace test
