// The record stream at the edges of its life: stopped before the server
// has set it up, and set up by a server that never answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/audio/capture_format.h"
#include "platform/pulse/capture_stream.h"
#include "platform/pulse/connection.h"
#include "tests/support/child_process.h"
#include "tests/support/test_microphone.h"
#include "tests/support/wav_file.h"

namespace {

using test::TempDir;

platform::CaptureFormat dictationFormat() {
  return {16000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_FILE};
}

void ignoreInterruption(const std::string& /*reason*/) {}

// Points libpulse at `server` for connections opened in this scope.
class ServerAddress {
 public:
  explicit ServerAddress(const std::string& server) { setenv("PULSE_SERVER", server.c_str(), 1); }
  ~ServerAddress() { unsetenv("PULSE_SERVER"); }
  ServerAddress(const ServerAddress&) = delete;
  ServerAddress& operator=(const ServerAddress&) = delete;
};

// A stop that comes while the server is still setting the stream up finds
// no file of this recording yet: what the parent then measures must be an
// empty recording, not whatever an earlier one left at the path.
TEST(CaptureStream, StoppedBeforeItStartedLeavesAnEmptyWavInPlaceOfTheOldFile) {
  TempDir dir;
  const std::string path = dir / "out.wav";
  test::writeFile(path, std::string(50000, 'x'));
  const ServerAddress nowhere("unix:" + dir / "nobody-listens");
  const auto connection = platform::PulseConnection::open();
  platform::CaptureStream stream(*connection, "", dictationFormat(), path, ignoreInterruption);
  stream.finish();
  const auto wav = test::readWav(path);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  EXPECT_EQ(wav->fileBytes, 44u);
}

// A server that stops answering after letting us in (stopped, not dead)
// must not keep the recorder start waiting for libpulse's 30 s timeout.
TEST(CaptureStream, AServerThatNeverAnswersIsGivenUp) {
  test::TestMicrophone microphone;
  if (!microphone.usable()) return;
  TempDir dir;
  const ServerAddress daemon("unix:" + microphone.dir() + "/native");
  const auto connection = platform::PulseConnection::open();
  ASSERT_TRUE(connection->ready());
  microphone.freezeDaemon();
  platform::CaptureStream stream(*connection, "", dictationFormat(), dir / "out.wav",
                                 ignoreInterruption);
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  EXPECT_FALSE(stream.start(error));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  microphone.thawDaemon();
}

}  // namespace
