/*
 * Turns a stop signal into the exit status and last log line of the run. handleStopSignal stops
 * the recorder, measures the file at outputURL and passes the size to judgeFile, which picks the
 * verdict. Each path ends in logAndExit, so nothing here returns to the main loop.
 */
#include "app/stop.h"

#include <cstdint>
#include <string>

#include "app/log.h"
#include "app/state.h"
#include "platform/platform.h"

namespace {

// Anything up to this size is a header without samples.
constexpr std::int64_t kLargestHeaderOnly = 64;

[[noreturn]] void stopBeforeRecorder(std::string_view reason) {
  logAndExit("received " + std::string(reason) +
                 " during initialization — recorder was still setting up the audio session and "
                 "never started capturing. The parent likely sent stop too quickly after start "
                 "(audio session warmup is 50-300ms on cold start); consider holding the mic "
                 "button longer or check that the extension isn't auto-stopping immediately.",
             ExitStoppedBeforeRecorder);
}

[[noreturn]] void exitWithNoAudio() {
  logAndExit(
      "no audio captured — file is missing or empty. AVAudioRecorder.record() returned true "
      "but the OS delivered zero samples. This is the macOS \"silent TCC denial\" mode: TCC "
      "says authorized but the audio subsystem is suppressing capture. Try: tccutil reset "
      "Microphone, then re-grant in System Settings → Privacy & Security → Microphone, then "
      "Cmd+Q the editor and reopen.",
      ExitNoAudio);
}

[[noreturn]] void judgeFile(std::int64_t bytes) {
  const std::string count = std::to_string(bytes);
  // Zero and negative sizes share one verdict. With the next test, 44 bytes counts as header only,
  // while 65 bytes goes on to the silence check.
  if (bytes <= 0) exitWithNoAudio();
  if (bytes <= kLargestHeaderOnly) {
    logAndExit("empty WAV (" + count +
                   " bytes — header only). Microphone produced no audio samples during "
                   "recording. Check that an input device is selected (System Settings → Sound "
                   "→ Input) and that the input level meter moves when you speak.",
               ExitHeaderOnly);
  }
  // Samples that are all exactly zero are no audio either: a muted input, a
  // monitor of an output with nothing playing, or a system that withholds
  // the microphone and hands over silence.
  if (const std::string cause = platform::silenceCause(*globalRecorder); !cause.empty()) {
    // Logged first because exitWithNoAudio ends the process with a fixed message that leaves this
    // cause out.
    log(cause);
    exitWithNoAudio();
  }
  logAndExit("clean stop, " + count + " bytes captured", ExitCleanStop);
}

}  // namespace

void handleStopSignal(std::string_view reason) {
  // Must precede the dereference below. startRecorder sets the pointer before it calls record(),
  // so a stop handled during that call already takes the full path.
  if (globalRecorder == nullptr) stopBeforeRecorder(reason);
  log("stopping (reason=" + std::string(reason) + ")");
  // The recorder has to stop before the size is read, since the verdict rests on the file as the
  // stop leaves it.
  platform::stop(*globalRecorder);
  const std::int64_t bytes = platform::fileSize(outputURL);
  log("post-stop file size=" + std::to_string(bytes) + " bytes");
  judgeFile(bytes);
}
