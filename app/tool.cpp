// tavrik-mic: records the default microphone into a WAV file until the
// parent asks it to stop, then reports what was captured.
#include "app/tool.h"

#include <csignal>

#include "app/exit_status.h"
#include "app/log.h"
#include "app/state.h"
#include "app/stop.h"
#include "capture/recorder_start.h"
#include "permission/gate.h"
#include "platform/platform.h"

namespace {

void onTerm() { handleStopSignal("SIGTERM"); }
void onInt() { handleStopSignal("SIGINT"); }

}  // namespace

int runTool(int argc, char** argv) {
  platform::protectStandardStreams();
  if (argc < 2) logAndExit("usage: tavrik-mic <output-file.wav>", ExitUsage);
  outputURL = platform::absolutePath(argv[1]);
  log("starting (output=" + outputURL + ")");
  globalRecorder = nullptr;

  // Until a source is live its signal is ignored and lost; once live, a
  // signal waits for the main loop, so a stop never interrupts start-up.
  platform::ignoreSignal(SIGTERM);
  platform::ignoreSignal(SIGINT);
  termSource = platform::makeSignalSource(SIGTERM, onTerm);
  intSource = platform::makeSignalSource(SIGINT, onInt);
  // The start line is the parent's sign that it may stop us: it leaves only
  // now, when either stop is heard.
  platform::releaseStandardError();

  runAuthorizationGate();
  startRecorder();
  log("recording started");
  platform::runMainLoop();
  return ExitCleanStop;
}
