// The narrow seam between the tool's logic and the operating system.
//
// Everything the logic needs from the system is declared here as free
// functions. The real tool links linux/, which records through a sound
// server (pulse/: PulseAudio or PipeWire) or, when none answers, ALSA
// directly (alsa/); the tests' tool links scripted/ instead. Both sit beside
// the process services in posix/, so the logic never knows which it talks to.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// --- Process and diagnostics (posix/) ---

// Must run first in main: keeps the parent's standard error for
// writeStandardError and points descriptors 0-2 somewhere harmless, so that
// no library message reaches the parent and no file we open becomes fd 2.
void protectStandardStreams();

// Hands `bytes` (one whole line) to the parent's standard error and returns
// at once: lines go out in order, each in one write(2), from a thread that
// alone waits on a parent that does not read. Failures are not reported; a
// parent that closed its end costs a failed write, never a SIGPIPE death,
// and one that does not read costs the lines it did not take (exitProcess
// waits a short while for them, once).
void writeStandardError(std::string_view bytes);

// Lets out the lines written so far, and from then on each as it comes.
// Until then they are held: a parent may stop the tool as soon as it reads
// the first line, so that line must not reach it before every stop the
// tool hears is in place. Called once both stop sources exist; the exit
// lets out what is held in any case. (Where nothing can stop the tool
// before its sources exist, lines need not be held and this does nothing.)
void releaseStandardError();

// The absolute form of a path operand, resolved against the working directory.
std::string absolutePath(const std::string& operand);

// Size in bytes of the file at `path`, or -1 when it cannot be read.
std::int64_t fileSize(const std::string& path);

[[noreturn]] void exitProcess(int status);

// Writes `bytes` to the standard output the tool was started with (only the
// device listing writes there). False when not all of it could be written.
bool writeStandardOutput(std::string_view bytes);

// --- Signals and the main loop (posix/) ---

void ignoreSignal(int signo);

// A live source of `signo` events, serviced by runMainLoop on the main
// thread. Deliveries that arrive while the main thread is busy are held and
// merge into one event. Must be created on the main thread before any
// thread that could take the signal starts; standard error stays held
// until the caller releases it (releaseStandardError).
struct SignalSource;
SignalSource* makeSignalSource(int signo, void (*handler)());

// Queues `task` to run on the main thread when the main loop next runs.
// Safe to call from any thread.
void postToMainQueue(std::function<void()> task);

// Services signal sources and the main queue; does not return.
void runMainLoop();

// A counting semaphore of our own: std::counting_semaphore needs GCC 11,
// and the portable release is built with GCC 10.
class Semaphore {
 public:
  explicit Semaphore(std::ptrdiff_t initial) : count_(initial) {}
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    wakeup_.notify_one();
  }
  void acquire() {
    std::unique_lock lock(mutex_);
    wakeup_.wait(lock, [this] { return count_ > 0; });
    --count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::ptrdiff_t count_;
};

// --- Microphone authorization (pulse/ or scripted/) ---

// 0 not determined, 1 restricted, 2 denied, 3 authorized; other values occur.
long authorizationStatus();

// Asks the user for access. Returns at once; `completion` runs once with the
// answer, on a thread other than the main thread's loop.
void requestAccess(std::function<void(bool granted)> completion);

// --- Recorder (recorder/ with each system's part, or scripted/) ---

using SettingValue = std::variant<std::uint32_t, double, std::int64_t, bool>;
using Settings = std::map<std::string, SettingValue, std::less<>>;

// The setting keys the recorder understands.
inline constexpr std::string_view AVFormatIDKey = "AVFormatIDKey";
inline constexpr std::string_view AVSampleRateKey = "AVSampleRateKey";
inline constexpr std::string_view AVNumberOfChannelsKey = "AVNumberOfChannelsKey";
inline constexpr std::string_view AVLinearPCMBitDepthKey = "AVLinearPCMBitDepthKey";
inline constexpr std::string_view AVLinearPCMIsFloatKey = "AVLinearPCMIsFloatKey";
inline constexpr std::string_view AVLinearPCMIsBigEndianKey = "AVLinearPCMIsBigEndianKey";
inline constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'

struct Recorder;

// Called on the main thread, at most once per recorder, when capture stops
// before `stop` was asked for, or breaks off while `stop` writes the last of
// it (then from within `stop`). The reason is a short human-readable text.
using InterruptionHandler = void (*)(const std::string& reason);

// Checks that the recorder can honour `settings` and write `path`, touching
// nothing at the path. Returns null and sets `error` when it cannot.
Recorder* constructRecorder(const std::string& path, const Settings& settings,
                            InterruptionHandler onInterrupted, std::string& error);

// Creates or truncates the file and starts capture; true once audio flows.
// When it returns false, `error` holds the cause where one is known (the
// file could not be created, no sound library could be loaded), else "".
bool record(Recorder& recorder, std::string& error);

// Ends capture, writes everything captured so far and closes the file.
void stop(Recorder& recorder);

// After stop: "" when the recording wrote a sample that is not exactly zero,
// or no sample at all; otherwise one line's message naming the likely cause
// of a recording of nothing but exact zeros (each system knows its own).
std::string silenceCause(Recorder& recorder);

// --- Capture devices (linux/, windows/, macos/ or scripted/) ---

struct CaptureDevice {
  std::string id;    // stable across runs where the system has such ids
  std::string name;  // what the system shows the user, in UTF-8
  bool isDefault = false;
  bool isMonitor = false;  // records what an output plays
};

// Every capture device the system offers, asked within the start-up bound.
// False, with `error` one line's message naming what failed, otherwise.
bool listCaptureDevices(std::vector<CaptureDevice>& devices, std::string& error);

// Called before constructRecorder when the user chose a device: the recorder
// then records that one, pinned (never moved to another), and record() fails
// with `the microphone "ID" does not exist (REASON)` when there is none.
// Without the call the recorder records the system's default.
void chooseCaptureDevice(const std::string& id);

}  // namespace platform
