// A stand-in for the microphone and the consent service, driven by the test
// that starts the process. Only the test binary links it; the real tool reads
// no environment variable.
//
//   TAVRIK_TEST_AUTH          authorization status to report (default 3)
//   TAVRIK_TEST_ANSWER        "grant" or "deny": the user's answer to the request
//   TAVRIK_TEST_ANSWER_MS     delay before the answer arrives on its own thread
//   TAVRIK_TEST_INIT_ERROR    construction fails with this error text
//   TAVRIK_TEST_RECORD        "false": record() fails
//   TAVRIK_TEST_RECORD_ERROR  the cause record() gives when it fails
//   TAVRIK_TEST_STOP_SIZE     bytes stop() leaves at the path, or "none" (default 1044)
//   TAVRIK_TEST_BUSY_IN       "auth", "construct" or "record": the call that is slow
//   TAVRIK_TEST_BUSY_MS       how long that call takes
//   TAVRIK_TEST_PUMP_IN       a call that services the main queue while it works
//   TAVRIK_TEST_INTERRUPT     capture breaks off with this reason after record()
//   TAVRIK_TEST_SILENCE       the cause silenceCause() gives (default: none)
//   TAVRIK_TEST_DEVICES       the devices listed, a line each: ID TAB NAME TAB
//                             "default" or "" TAB "monitor" or ""
//   TAVRIK_TEST_LIST_ERROR    listing the devices fails with this error text
//   TAVRIK_TEST_TRACE         file that gets one line per platform call made
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "platform/main_loop/main_queue.h"
#include "platform/platform.h"

namespace platform {

struct Recorder {
  std::string path;
  InterruptionHandler onInterrupted;
};

namespace {

std::string script(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// Plays the part of a platform call: leaves a trace of it, takes time or
// runs the main queue, as the test asked.
void act(const std::string& call) {
  if (const std::string trace = script("TAVRIK_TEST_TRACE"); !trace.empty()) {
    const int fd = open(trace.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const std::string line = call + "\n";
    if (fd != -1 && write(fd, line.data(), line.size()) < 0) unlink(trace.c_str());
    if (fd != -1) close(fd);
  }
  if (script("TAVRIK_TEST_BUSY_IN") == call) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::stol(script("TAVRIK_TEST_BUSY_MS", "0"))));
  }
  if (script("TAVRIK_TEST_PUMP_IN") == call) runPendingEvents();
}

// One TAVRIK_TEST_DEVICES line: its tab-separated fields.
CaptureDevice deviceFrom(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
  fields.resize(4);
  return {fields[0], fields[1], fields[2] == "default", fields[3] == "monitor"};
}

void leaveFile(const std::string& path, const std::string& size) {
  if (size == "none") {
    unlink(path.c_str());
    return;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1) return;
  const std::string bytes(std::stoul(size), '\0');
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    unlink(path.c_str());
  close(fd);
}

}  // namespace

long authorizationStatus() {
  act("auth");
  return std::stol(script("TAVRIK_TEST_AUTH", "3"));
}

void requestAccess(std::function<void(bool granted)> completion) {
  act("request");
  const bool answer = script("TAVRIK_TEST_ANSWER", "grant") == "grant";
  const auto delay = std::chrono::milliseconds(std::stol(script("TAVRIK_TEST_ANSWER_MS", "0")));
  std::thread([completion = std::move(completion), answer, delay] {
    std::this_thread::sleep_for(delay);
    completion(answer);
  }).detach();
}

Recorder* constructRecorder(const std::string& path, const Settings& /*settings*/,
                            InterruptionHandler onInterrupted, std::string& error) {
  act("construct");
  if (const std::string failure = script("TAVRIK_TEST_INIT_ERROR"); !failure.empty()) {
    error = failure;
    return nullptr;
  }
  return new Recorder{path, onInterrupted};
}

bool record(Recorder& recorder, std::string& error) {
  act("record");
  if (script("TAVRIK_TEST_RECORD") == "false") {
    error = script("TAVRIK_TEST_RECORD_ERROR");
    return false;
  }
  leaveFile(recorder.path, "44");
  if (const std::string reason = script("TAVRIK_TEST_INTERRUPT"); !reason.empty()) {
    postToMainQueue([&recorder, reason] { recorder.onInterrupted(reason); });
  }
  return true;
}

void stop(Recorder& recorder) {
  act("stop");
  leaveFile(recorder.path, script("TAVRIK_TEST_STOP_SIZE", "1044"));
}

std::string silenceCause(Recorder& /*recorder*/) { return script("TAVRIK_TEST_SILENCE"); }

bool listCaptureDevices(std::vector<CaptureDevice>& devices, std::string& error) {
  act("list");
  if (const std::string failure = script("TAVRIK_TEST_LIST_ERROR"); !failure.empty()) {
    error = failure;
    return false;
  }
  std::istringstream lines(script("TAVRIK_TEST_DEVICES"));
  for (std::string line; std::getline(lines, line);) devices.push_back(deviceFrom(line));
  return true;
}

void chooseCaptureDevice(const std::string& id) { act("choose " + id); }

}  // namespace platform
