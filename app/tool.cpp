// tavrik-mic: records the default microphone into a WAV file until the
// parent asks it to stop, then reports what was captured.
#include "app/tool.h"

#include <csignal>
#include <string_view>

#include "app/device_list.h"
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

// Only these exact first operands are options; any other first operand is
// the output path as it always was (a file may be named "-x.wav").
constexpr std::string_view kListDevices = "--list-devices";
constexpr std::string_view kDevice = "--device";

// The output path operand, after a device choice where one is given.
const char* outputOperand(int argc, char** argv) {
  if (argc < 2) logAndExit("usage: tavrik-mic <output-file.wav>", ExitUsage);
  if (argv[1] == kListDevices) listDevicesAndExit();
  if (argv[1] != kDevice) return argv[1];
  if (argc < 4 || argv[2][0] == '\0') {
    logAndExit("usage: tavrik-mic [--device ID] <output-file.wav> | tavrik-mic --list-devices",
               ExitUsage);
  }
  platform::chooseCaptureDevice(argv[2]);
  return argv[3];
}

}  // namespace

int runTool(int argc, char** argv) {
  platform::protectStandardStreams();
  outputURL = platform::absolutePath(outputOperand(argc, argv));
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
