// The Windows build (tavrik-mic.exe) run under Wine against the tests'
// private PulseAudio microphone: Wine's audio driver records the daemon
// that PULSE_SERVER names, so the exe's WASAPI capture, its stop by the
// closing of its standard input and its file are the real ones. The lines
// and statuses are the Linux build's, byte for byte; the operand is a
// Windows path and reaches the first line as given.
//
// Skipped, with the reason, where wine64 or the exe is missing. The exe is
// the one given at configure time, or TAVRIK_TEST_WINDOWS_EXE's (the
// release test runs the zipped one).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_microphone.h"
#include "tests/support/tone_switch.h"
#include "tests/support/wav_file.h"
#include "tests/support/wine.h"

namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::Input;
using test::startLines;
using test::TempDir;
using test::TestMicrophone;
using test::toneOf;
using test::windowsPath;

constexpr double kToneHz = 440;
std::string exePath() {
  const char* given = std::getenv("TAVRIK_TEST_WINDOWS_EXE");
  return given != nullptr ? given : TAVRIK_WINDOWS_EXE;
}

const std::string kExe = exePath();

const std::string kRecordFailed =
    "tavrik-mic: AVAudioRecorder.record() returned false — usually means TCC denied between "
    "probe and record(), or the audio session couldn't be acquired.";

// Why the exe cannot run here; empty when it can.
std::string whyNot() {
  if (kExe.empty()) {
    return "no Windows build given: configure with -DTAVRIK_WINDOWS_EXE=PATH (tests/run.sh "
           "cross-builds one when the mingw-w64 toolchain is installed)";
  }
  if (!test::fileExists(kExe)) return kExe + " does not exist";
  return test::Wine::unavailable();
}

test::Wine& wine() {
  static test::Wine prefix(TAVRIK_WINE_PREFIX);
  return prefix;
}

// The prefix's server runs for the whole program; made once per build folder.
class WineServer : public testing::Environment {
 public:
  void SetUp() override {
    if (!whyNot().empty()) return;
    std::string why;
    started_ = wine().start(why);
    if (!started_) failure() = why;
  }
  void TearDown() override {
    if (started_) wine().stop();
  }
  static std::string& failure() {
    static std::string why;
    return why;
  }

 private:
  bool started_ = false;
};

[[maybe_unused]] testing::Environment* const kWineServer =
    testing::AddGlobalTestEnvironment(new WineServer);

// The exe's operand for a file in `dir`, and that file on this side.
struct Output {
  std::string unix;
  std::string operand;
};

std::unique_ptr<ChildProcess> runExe(const std::string& exe, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env,
                                     const test::Streams& streams,
                                     const std::string& workingDirectory = "") {
  std::vector<std::string> argv = {test::Wine::loader(), exe};
  argv.insert(argv.end(), args.begin(), args.end());
  // An entry of `env` replaces the prefix's own of the same name.
  std::vector<std::string> all = env;
  for (const std::string& entry : wine().environment()) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(env.begin(), env.end(),
                     [&](const std::string& e) { return e.rfind(name, 0) == 0; })) {
      all.push_back(entry);
    }
  }
  return std::make_unique<ChildProcess>(argv, all, workingDirectory, streams);
}

std::unique_ptr<ChildProcess> runExe(const std::string& exe, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env, Input input,
                                     const std::string& workingDirectory = "") {
  return runExe(exe, args, env, test::Streams{{}, false, input}, workingDirectory);
}

enum class MicKind { Monitor, Latent };

TestMicrophone& sharedMicrophone(MicKind kind) {
  if (kind == MicKind::Latent) {
    static TestMicrophone latent("--tone 440 --cli --source latent");
    return latent;
  }
  static TestMicrophone monitor("--tone 440 --cli");
  return monitor;
}

class WindowsTool : public testing::Test {
 protected:
  void SetUp() override {
    const std::string why = whyNot();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(WineServer::failure(), "");
    microphone().usable();  // else failed or skipped
  }
  virtual MicKind kind() const { return MicKind::Monitor; }
  TestMicrophone& microphone() const { return sharedMicrophone(kind()); }

  Output output(const std::string& name) const { return {dir / name, windowsPath(dir / name)}; }

  // The exe recording `operand` from the microphone, its stdin a pipe we hold.
  std::unique_ptr<ChildProcess> start(const std::string& operand,
                                      const std::vector<std::string>& env = {},
                                      Input input = Input::Pipe) {
    std::vector<std::string> all = {microphone().server()};
    all.insert(all.end(), env.begin(), env.end());
    return runExe(kExe, {operand}, all, input);
  }

  TempDir dir;
};

void expectTheToneInA16kMonoWav(const test::WavFile& wav, double heldSeconds) {
  EXPECT_TRUE(wav.consistent());
  EXPECT_EQ(wav.formatTag, 1);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.sampleRate, 16000u);
  EXPECT_EQ(wav.bitsPerSample, 16);
  EXPECT_GE(wav.seconds(), heldSeconds) << "the whole hold is in the file";
  EXPECT_NEAR(toneOf(wav), kToneHz, 3);
}

// The stops a Windows parent has: its end of the stdin pipe closes (also
// when the parent dies), or Ctrl+C, which Wine delivers as CTRL_C_EVENT
// when the Unix process gets SIGINT. Ctrl+Break has no such path under
// Wine: SIGQUIT ends the process without a handler, and
// GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT) fails without a real console.
struct StopCase {
  std::string name;
  std::string reason;
  std::string fileName;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class HeldRecording : public WindowsTool,
                      public testing::WithParamInterface<std::tuple<MicKind, StopCase>> {
 protected:
  MicKind kind() const override { return std::get<0>(GetParam()); }
};

void stopBy(const std::string& how, ChildProcess& child) {
  if (how == "StdinClosed") {
    child.closeStdin();
  } else {
    child.sendSignal(SIGINT);
  }
}

TEST_P(HeldRecording, CapturesTheToneUntilTheStop) {
  const StopCase& c = std::get<1>(GetParam());
  const Output out = output(c.fileName);
  const auto child = start(out.operand);
  ASSERT_TRUE(child->waitForOutput("recording started\n")) << child->stderrBytes();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const double held =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  stopBy(c.name, *child);
  ASSERT_EQ(child->wait(), 0) << child->stderrBytes();
  const auto wav = test::readWav(out.unix);
  ASSERT_TRUE(wav);
  EXPECT_EQ(child->stderrLines(), test::cleanStopLines(out.operand, c.reason, wav->fileBytes));
  expectTheToneInA16kMonoWav(*wav, held);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, HeldRecording,
    testing::Combine(testing::Values(MicKind::Monitor, MicKind::Latent),
                     testing::Values(StopCase{"StdinClosed", "SIGTERM", "out.wav"},
                                     StopCase{"CtrlC", "SIGINT", "OUT.WAVE"})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == MicKind::Latent ? "Latent" : "Monitor") +
             std::get<1>(info.param).name;
    });

// Ctrl+C the moment the first line arrives, as a parent that stops at
// once may: the line leaves only once both stops are heard, so the stop
// is never lost (the tool would record on) nor kills the tool. Either the
// start-up outlasts the patience (8) or the recording starts and stops
// (0, or 6 when no audio had come yet). Four presses at a time, each on
// its own thread so that each signal follows its line at once.
//
// Wine 8.0 itself can crash a process as it ends while its sound driver's
// thread waits on the server (doc/windows.md, "The crash after the
// verdict"): seen once in 400 rounds on a loaded machine, after the whole
// transcript. Such a round is pressed again; a second crash in a row is a
// fault like any other.
TEST_F(WindowsTool, CtrlCAtTheFirstLineIsNeverLost) {
  constexpr int kRounds = 400;
  constexpr int kAtOnce = 4;
  constexpr int kWineSegfault = 139;
  std::mutex lock;
  std::vector<std::string> faults;
  const auto pressOnce = [&](const std::string& name, std::string& said) {
    const Output out = output(name);
    const auto child = start(out.operand);
    if (child->waitForOutput("\n")) child->sendSignal(SIGINT);
    const int status = child->wait(10s);
    said = child->stderrBytes();
    return status;
  };
  const auto press = [&](int round) {
    std::string said;
    int status = pressOnce(std::to_string(round) + ".wav", said);
    const auto verdictGiven = [&said] {
      return said.find("tavrik-mic: post-stop file size=") != std::string::npos ||
             said.find("received SIGINT during initialization") != std::string::npos;
    };
    if (status == kWineSegfault && verdictGiven()) {
      status = pressOnce(std::to_string(round) + "-again.wav", said);
    }
    const bool early = said.find("received SIGINT during initialization") != std::string::npos;
    const bool stopped = said.find("stopping (reason=SIGINT)") != std::string::npos;
    if ((status == 8 && early) || ((status == 0 || status == 6) && stopped)) return;
    const std::lock_guard hold(lock);
    faults.push_back("round " + std::to_string(round) + ": status " + std::to_string(status) +
                     "\n" + said);
  };
  for (int round = 0; round < kRounds; round += kAtOnce) {
    std::vector<std::thread> presses;
    for (int i = 0; i < kAtOnce; ++i) presses.emplace_back(press, round + i);
    for (std::thread& pressing : presses) pressing.join();
    std::filesystem::remove_all(dir.path());  // 400 recordings would fill the folder
    std::filesystem::create_directory(dir.path());
  }
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << kRounds << " lost, first:\n"
                              << (faults.empty() ? "" : faults.front());
}

// A stdin that is not a pipe is never read: a console, NUL or a file
// (here /dev/null, which Wine shows as a character device, and a disk
// file, both at end of file at once) must not stop the recording; Ctrl+C
// still does.
class StdinNotAPipe : public WindowsTool, public testing::WithParamInterface<std::string> {};

TEST_P(StdinNotAPipe, DoesNotStopTheRecording) {
  const Output out = output("out.wav");
  std::unique_ptr<ChildProcess> child;
  if (GetParam() == "DevNull") {
    child = start(out.operand, {}, Input::Null);
  } else {
    test::writeFile(dir / "stdin.txt", "");
    std::vector<std::string> env = wine().environment();
    env.push_back(microphone().server());
    child = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$@\" <" + dir / "stdin.txt",
                                 test::Wine::loader(), kExe, out.operand},
        env);
  }
  ASSERT_TRUE(child->waitForOutput("recording started\n")) << child->stderrBytes();
  EXPECT_FALSE(child->waitForOutput("stopping", 1s)) << "stopped by a stdin that is not a pipe";
  child->sendSignal(SIGINT);
  ASSERT_EQ(child->wait(), 0) << child->stderrBytes();
  const auto wav = test::readWav(out.unix);
  ASSERT_TRUE(wav);
  EXPECT_EQ(child->stderrLines(), test::cleanStopLines(out.operand, "SIGINT", wav->fileBytes));
  EXPECT_GE(wav->seconds(), 0.9);
}

INSTANTIATE_TEST_SUITE_P(Stdin, StdinNotAPipe, testing::Values("DevNull", "DiskFile"));

// The operand is kept exact: non-ASCII folder names, both separators, the
// \\?\ and \\.\ forms of a drive path, a path relative to the working
// directory. The first line shows an absolute operand as given and a
// relative one after the working directory and a backslash; one relative
// to the drive (Z:rec.wav) or to its root (\tmp\...) as Windows resolves
// it, against that drive's working directory. Paths longer than the
// classic 260 characters work without the \\?\ form (Wine does not
// enforce the limit, so this shows that the form the tool makes of them
// reaches the right file, "/" and ".." included; windows_path_test holds
// the rule). (A true \\server\share is not reachable under Wine.)
struct PathCase {
  std::string name;
  std::string folder;   // made in the test's folder; the file goes in it
  std::string operand;  // % is the test's folder as Z:\...; & the same with '/'; # without Z:
  std::string shown;    // in the first line; % as above
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class OperandPath : public WindowsTool, public testing::WithParamInterface<PathCase> {};

std::string withFolder(std::string text, const std::string& folder) {
  if (const auto at = text.find('%'); at != std::string::npos) text.replace(at, 1, folder);
  if (const auto at = text.find('&'); at != std::string::npos) {
    std::string forward = folder;
    for (char& ch : forward) ch = ch == '\\' ? '/' : ch;
    text.replace(at, 1, forward);
  }
  if (const auto at = text.find('#'); at != std::string::npos)
    text.replace(at, 1, folder.substr(2));
  return text;
}

// Twelve folders of 20 letters: with the test's folder, well over 260
// characters (`separator` between them).
std::string deepFolders(char separator) {
  std::string folders = "long";
  for (int i = 0; i < 12; ++i) folders += separator + std::string(20, static_cast<char>('a' + i));
  return folders;
}

TEST_P(OperandPath, RecordsIntoThatFile) {
  const PathCase& c = GetParam();
  std::filesystem::create_directories(dir / c.folder);
  const std::string operand = withFolder(c.operand, windowsPath(dir.path()));
  const auto child = runExe(kExe, {operand}, {microphone().server()}, Input::Pipe, dir.path());
  ASSERT_TRUE(child->waitForOutput("recording started\n")) << child->stderrBytes();
  std::this_thread::sleep_for(300ms);
  child->closeStdin();
  ASSERT_EQ(child->wait(), 0) << child->stderrBytes();
  const std::string file = dir / c.folder + "/rec.wav";
  const auto wav = test::readWav(file);
  ASSERT_TRUE(wav) << "no WAV at " << file;
  EXPECT_EQ(child->stderrLines(), test::cleanStopLines(withFolder(c.shown, windowsPath(dir.path())),
                                                       "SIGTERM", wav->fileBytes));
  EXPECT_TRUE(wav->consistent());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OperandPath,
    testing::Values(PathCase{"NonAscii", "Users/José/AppData/Local/Temp",
                             "%\\Users\\José\\AppData\\Local\\Temp\\rec.wav",
                             "%\\Users\\José\\AppData\\Local\\Temp\\rec.wav"},
                    PathCase{"ForwardSlashes", "a", "&/a/rec.wav", "&/a/rec.wav"},
                    PathCase{"ExtendedLength", "b", "\\\\?\\%\\b\\rec.wav", "\\\\?\\%\\b\\rec.wav"},
                    PathCase{"DeviceNamespace", "c", "\\\\.\\%\\c\\rec.wav",
                             "\\\\.\\%\\c\\rec.wav"},
                    PathCase{"Relative", "d/e", "d/e\\rec.wav", "%\\d/e\\rec.wav"},
                    PathCase{"DriveRelative", "", "Z:rec.wav", "%\\rec.wav"},
                    PathCase{"RootRelative", "f", "#\\f\\rec.wav", "%\\f\\rec.wav"},
                    PathCase{"Long", deepFolders('/'), "%\\" + deepFolders('\\') + "\\rec.wav",
                             "%\\" + deepFolders('\\') + "\\rec.wav"},
                    PathCase{"LongWithSlashesAndDots", deepFolders('/'),
                             "&/" + deepFolders('/') + "/x/../rec.wav",
                             "&/" + deepFolders('/') + "/x/../rec.wav"}),
    [](const testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// Operands refused before anything is recorded, with the Linux build's
// status and reasons: status 4, the whole reason on the fourth line,
// nothing created. A name Windows reserves for a device (here Wine, which
// resolves them as Windows 10 does: any case, any extension, trailing
// spaces before the dot) opens that device in any folder; the tool must
// not open it (COM1 is a serial port) and calls it what Linux calls a
// FIFO at the path. (A folder that cannot be written cannot be shown
// here: as root nothing is refused for its mode, and Wine opens a folder
// read-only whatever access is asked, so a read-only mount is only seen
// when the file is created: status 3.)
struct RefusedCase {
  std::string name;
  std::string relative;  // the operand, in the test's folder
  std::string reason;    // % is the operand
  std::string madeFolder = "";
  std::string madeFile = "";
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedOperand : public WindowsTool, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedOperand, FailsConstructionAndCreatesNothing) {
  const RefusedCase& c = GetParam();
  if (!c.madeFolder.empty()) std::filesystem::create_directories(dir / c.madeFolder);
  if (!c.madeFile.empty()) test::writeFile(dir / c.madeFile, "");
  const std::string operand = windowsPath(dir / c.relative);
  const auto child = start(operand);
  EXPECT_EQ(child->wait(), 4) << child->stderrBytes();
  std::vector<std::string> expected = startLines(operand);
  expected.resize(3);
  std::string reason = c.reason;
  reason.replace(reason.find('%'), 1, operand);
  expected.push_back("tavrik-mic: recorder init failed: " + reason);
  EXPECT_EQ(child->stderrLines(), expected);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    left.push_back(entry.path().lexically_relative(dir.path()));
  }
  std::vector<std::string> made;
  for (const std::string& name : {c.madeFolder, c.madeFile}) {
    if (!name.empty()) made.push_back(name);
  }
  EXPECT_EQ(left, made);
}

const std::string kNotAFile = "cannot write \"%\": not a regular file";

INSTANTIATE_TEST_SUITE_P(
    Operands, RefusedOperand,
    testing::Values(
        RefusedCase{"Mp3", "out.mp3",
                    "unsupported file type for \"%\": only .wav (or .wave) files can be recorded"},
        RefusedCase{"OnlyAnExtension", ".wav",
                    "unsupported file name for \"%\": \".wav\" is only an extension; give the "
                    "recording a name, such as \"recording.wav\""},
        RefusedCase{"MissingFolder", "missing/out.wav",
                    "cannot write \"%\": No such file or directory"},
        RefusedCase{"FileAsFolder", "notes.txt/out.wav", "cannot write \"%\": Not a directory", "",
                    "notes.txt"},
        RefusedCase{"DirectoryAtThePath", "taken.wav", "cannot write \"%\": Is a directory",
                    "taken.wav"},
        RefusedCase{"Nul", "NUL.wav", kNotAFile}, RefusedCase{"Com1", "COM1.wav", kNotAFile},
        RefusedCase{"ConLowerCase", "con.wav", kNotAFile},
        RefusedCase{"AuxUpperCaseExtension", "aux.WAVE", kNotAFile},
        RefusedCase{"Lpt9TwoExtensions", "LPT9.take1.wav", kNotAFile},
        RefusedCase{"PrnTrailingSpaces", "PRN  .wav", kNotAFile}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// A file that cannot be created when recording starts (a full disk): the
// reason with the path on a line of its own before the fixed one, status 3.
// (libsndfile's Windows reason comes from FormatMessage with a CR LF at its
// end, which must not reach the line.)
TEST_F(WindowsTool, AnUncreatableFileSaysWhyBeforeTheFixedLine) {
  if (geteuid() != 0) GTEST_SKIP() << "mounts a tmpfs";
  ASSERT_TRUE(std::filesystem::create_directory(dir / "disk"));
  ASSERT_EQ(mount("tmpfs", (dir / "disk").c_str(), "tmpfs", 0, "size=4k"), 0);
  std::system(("dd if=/dev/zero of=" + dir / "disk/filler" + " bs=1k 2>/dev/null").c_str());
  const std::string operand = windowsPath(dir / "disk/out.wav");
  const auto child = start(operand);
  const int status = child->wait();
  umount((dir / "disk").c_str());
  EXPECT_EQ(status, 3) << child->stderrBytes();
  const auto lines = child->stderrLines();
  ASSERT_EQ(lines.size(), 6u) << testing::PrintToString(lines);
  std::vector<std::string> expected = startLines(operand);
  expected.pop_back();  // no "recording started"
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), expected);
  const std::string because = "tavrik-mic: cannot write \"" + operand + "\": ";
  EXPECT_EQ(lines[4].rfind(because, 0), 0u) << lines[4];
  EXPECT_GT(lines[4].size(), because.size()) << "no reason given";
  EXPECT_EQ(lines[5], kRecordFailed);
}

// A disk that fills up mid-recording: one interruption line, whole and
// alone (libsndfile's Windows reason ends with CR LF, which must not reach
// it), then the verdict on the file as it stands. Checked byte for byte, in
// UTF-8 whatever the user's language: libsndfile words the system's reason
// in the ANSI code page (Windows-1252 for German, 1251 for Russian), which
// Wine takes from the Unix locale (built here with localedef, LOCPATH).
struct DiskFullCase {
  std::string name;
  std::string locale;
  std::string reason;  // Wine's own words for ERROR_DISK_FULL
};

void PrintTo(const DiskFullCase& c, std::ostream* out) { *out << c.name; }

class DiskFull : public WindowsTool, public testing::WithParamInterface<DiskFullCase> {
 protected:
  // LOCPATH for `locale` (e.g. de_DE.UTF-8), "" when it cannot be built.
  static std::string localePath(const std::string& locale) {
    static TempDir locales;
    const std::string dot = locale.substr(0, locale.find('.'));
    const std::string command =
        "localedef -i " + dot + " -f UTF-8 " + locales / locale + " >/dev/null 2>&1";
    if (!test::fileExists(locales / locale) && std::system(command.c_str()) != 0) return "";
    return locales.path();
  }
};

TEST_P(DiskFull, MidRecordingIsOneLineInUtf8) {
  if (geteuid() != 0) GTEST_SKIP() << "mounts a tmpfs";
  std::vector<std::string> env;
  if (GetParam().locale != "C.UTF-8") {
    const std::string locales = localePath(GetParam().locale);
    if (locales.empty()) GTEST_SKIP() << "localedef cannot build " << GetParam().locale;
    env = {"LOCPATH=" + locales, "LC_ALL=" + GetParam().locale};
  }
  ASSERT_TRUE(std::filesystem::create_directory(dir / "disk"));
  ASSERT_EQ(mount("tmpfs", (dir / "disk").c_str(), "tmpfs", 0, "size=64k"), 0);
  const Output out = {dir / "disk/out.wav", windowsPath(dir / "disk/out.wav")};
  const auto child = start(out.operand, env);
  const bool interrupted = child->waitForOutput("capture interrupted: ", 15s);
  child->closeStdin();
  const int status = child->wait();
  const std::int64_t size = std::filesystem::file_size(out.unix);
  umount((dir / "disk").c_str());
  ASSERT_TRUE(interrupted) << child->stderrBytes();
  EXPECT_EQ(status, 0) << child->stderrBytes();
  std::vector<std::string> lines = test::cleanStopLines(out.operand, "SIGTERM", size);
  lines.insert(lines.begin() + 5, "tavrik-mic: capture interrupted: cannot write \"" + out.operand +
                                      "\": System error : " + GetParam().reason);
  std::string expected;
  for (const std::string& line : lines) expected += line + "\n";
  EXPECT_EQ(child->stderrBytes(), expected);
}

INSTANTIATE_TEST_SUITE_P(Languages, DiskFull,
                         testing::Values(DiskFullCase{"English", "C.UTF-8", "Disk full."},
                                         DiskFullCase{"German", "de_DE.UTF-8", "Datenträger voll."},
                                         DiskFullCase{"Russian", "ru_RU.UTF-8",
                                                      "Диск полностью заполнен."}),
                         [](const auto& info) { return info.param.name; });

// No capture endpoint, or no audio service at all, as Wine makes them: the
// status that means unknown, then status 3 with one line naming the cause
// before the fixed one, and no file. No driver at all (Wine's ALSA and OSS
// drivers off, no PulseAudio server) is an audio service that cannot be
// reached; Wine's ALSA driver on an ALSA configuration without devices has
// no endpoint, and alsa-lib first writes its own complaints to the (Unix)
// stderr, which are Wine's, not the tool's: dropped here. (What Wine cannot
// make, an unplugged endpoint, is windows_faults_test's.)
struct NoMicrophoneCase {
  std::string name;
  std::vector<std::string> env;
  std::string cause;
};

void PrintTo(const NoMicrophoneCase& c, std::ostream* out) { *out << c.name; }

class NoMicrophone : public WindowsTool, public testing::WithParamInterface<NoMicrophoneCase> {};

TEST_P(NoMicrophone, IsUnknownThenStatus3WithItsCause) {
  const NoMicrophoneCase& c = GetParam();
  test::writeFile(dir / "empty.conf", "");
  std::vector<std::string> env = {"PULSE_SERVER=unix:" + dir / "nobody-listens",
                                  "ALSA_CONFIG_PATH=" + dir / "empty.conf"};
  env.insert(env.end(), c.env.begin(), c.env.end());
  const Output out = output("out.wav");
  const auto child = runExe(kExe, {out.operand}, env, Input::Pipe);
  EXPECT_EQ(child->wait(), 3) << child->stderrBytes();
  std::vector<std::string> lines;
  for (const std::string& line : test::splitLines(child->stderrBytes())) {
    if (line.rfind("ALSA lib ", 0) != 0) lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "tavrik-mic: starting (output=" + out.operand + ")",
                       "tavrik-mic: TCC mic auth=-1 (unknown)",
                       "tavrik-mic: unknown TCC auth status (-1); proceeding anyway.",
                       "tavrik-mic: constructing AVAudioRecorder…",
                       "tavrik-mic: AVAudioRecorder constructed; calling record()…",
                       "tavrik-mic: " + c.cause, kRecordFailed}));
  EXPECT_FALSE(test::fileExists(out.unix));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, NoMicrophone,
    testing::Values(NoMicrophoneCase{"NoAudioService",
                                     {"WINEDLLOVERRIDES=mscoree,mshtml=;winealsa.drv,wineoss.drv="},
                                     "cannot reach the Windows audio service (0x80040154)"},
                    NoMicrophoneCase{
                        "NoEndpoint",
                        {},
                        "no microphone: Windows has no default recording device (0x80070490)"}),
    [](const testing::TestParamInfo<NoMicrophoneCase>& info) { return info.param.name; });

// A source that delivers no samples (a FIFO nobody writes to): "recording
// started" never comes. A stop while the tool waits for the first audio
// is answered at once with the header-only file (status 6); without one,
// the start is given up after 5 s (status 3) and no file is left.
TEST(WindowsSilentMicrophone, AStopDuringTheWaitForAudioEndsWithStatus6) {
  if (const std::string why = whyNot(); !why.empty()) GTEST_SKIP() << why;
  TestMicrophone pipe("--source pipe");
  if (!pipe.usable()) return;
  TempDir dir;
  const std::string operand = windowsPath(dir / "out.wav");
  const auto child = runExe(kExe, {operand}, {pipe.server()}, Input::Pipe);
  ASSERT_TRUE(child->waitForOutput("calling record()…\n")) << child->stderrBytes();
  std::this_thread::sleep_for(500ms);
  const auto stopped = std::chrono::steady_clock::now();
  child->closeStdin();
  EXPECT_EQ(child->wait(), 6) << child->stderrBytes();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s) << "the stop waited for the audio";
  std::vector<std::string> expected = startLines(operand);
  expected.back() = "tavrik-mic: stopping (reason=SIGTERM)";
  expected.push_back("tavrik-mic: post-stop file size=44 bytes");
  const auto lines = child->stderrLines();
  ASSERT_EQ(lines.size(), expected.size() + 1) << child->stderrBytes();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), expected);
  EXPECT_EQ(lines.back().rfind("tavrik-mic: empty WAV (44 bytes — header only)", 0), 0u)
      << lines.back();
}

TEST(WindowsSilentMicrophone, NoAudioWithin5sEndsWithStatus3AndNoFile) {
  if (const std::string why = whyNot(); !why.empty()) GTEST_SKIP() << why;
  TestMicrophone pipe("--source pipe");
  if (!pipe.usable()) return;
  TempDir dir;
  const std::string operand = windowsPath(dir / "out.wav");
  const auto child = runExe(kExe, {operand}, {pipe.server()}, Input::Pipe);
  EXPECT_EQ(child->wait(), 3) << child->stderrBytes();
  std::vector<std::string> expected = startLines(operand);
  expected.back() = "tavrik-mic: the microphone delivered no audio within 5 s";
  expected.push_back(kRecordFailed);
  EXPECT_EQ(child->stderrLines(), expected);
  EXPECT_FALSE(test::fileExists(dir / "out.wav")) << "nothing left where nothing was recorded";
}

// A source that delivers nothing but exact zeros (a null sink's monitor
// with nothing playing, as a muted microphone or a Stereo Mix does): a full
// file that holds no audio, reported with its likely cause and status 5.
TEST(WindowsSilentMicrophone, ExactZerosEndWithTheCauseAndStatus5) {
  if (const std::string why = whyNot(); !why.empty()) GTEST_SKIP() << why;
  TestMicrophone silent("--source sink");
  if (!silent.usable()) return;
  TempDir dir;
  const std::string operand = windowsPath(dir / "out.wav");
  const auto child = runExe(kExe, {operand}, {silent.server()}, Input::Pipe);
  ASSERT_TRUE(child->waitForOutput("recording started\n")) << child->stderrBytes();
  std::this_thread::sleep_for(500ms);
  child->closeStdin();
  EXPECT_EQ(child->wait(), 5) << child->stderrBytes();
  const auto wav = test::readWav(dir / "out.wav");
  ASSERT_TRUE(wav);
  EXPECT_GE(wav->seconds(), 0.4);
  std::vector<std::string> expected = test::cleanStopLines(operand, "SIGTERM", wav->fileBytes);
  expected.back() =
      "tavrik-mic: every sample is exactly zero: the microphone is muted (or its input level is "
      "at zero), or it records what an output plays and nothing was playing";
  const auto lines = child->stderrLines();
  ASSERT_EQ(lines.size(), expected.size() + 1) << child->stderrBytes();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), expected);
  EXPECT_EQ(lines.back().rfind("tavrik-mic: no audio captured — ", 0), 0u) << lines.back();
}

// CPU seconds the process has used so far (user and system), from /proc.
double cpuSeconds(pid_t pid) {
  const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) fields >> field;  // state .. cmajflt
  long user = 0;
  long system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// No run of even 10 zero samples: the tone has none, and audio lost in
// a stall would be filled with silence of its length.
bool hasNoSilence(const test::WavFile& wav) {
  size_t run = 0;
  for (const std::int16_t sample : wav.samples) {
    run = sample == 0 ? run + 1 : 0;
    if (run >= 10) return false;
  }
  return true;
}

// Runs `command` on the daemon's command line (testmic.sh --cli) and
// returns once the daemon has carried it out.
bool daemonCommand(const TestMicrophone& microphone, const std::string& command) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = microphone.cliSocket();
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool done = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // The listing after the command answers once the command is done.
  const std::string bytes = command + "\nlist-samples\n";
  done = done && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  std::string reply;
  char buffer[256];
  while (done && reply.find("available.\n") == std::string::npos) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    done = got > 0;
    if (done) reply.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return done;
}

// A microphone or sound server that goes away mid-recording (Wine reports
// neither in the capture's calls: its packets just stop, and the audio
// client's own calls then fail): one interruption line within a second of
// the fault, the audio until then kept, nothing written after it, the
// capture thread idle, and at the stop the verdict on the file.
class GoneMidRecording : public testing::TestWithParam<std::string> {};

TEST_P(GoneMidRecording, IsReportedAndTheAudioUntilThenKept) {
  if (const std::string why = whyNot(); !why.empty()) GTEST_SKIP() << why;
  TestMicrophone microphone("--tone 440 --cli");
  if (!microphone.usable()) return;
  TempDir dir;
  const Output out = {dir / "out.wav", windowsPath(dir / "out.wav")};
  const auto child = runExe(kExe, {out.operand}, {microphone.server()}, Input::Pipe);
  ASSERT_TRUE(child->waitForOutput("recording started\n")) << child->stderrBytes();
  std::this_thread::sleep_for(500ms);
  // Faults made within a millisecond, so that the line is timed from them.
  const pid_t daemon = microphone.daemonPid();
  const auto fault = std::chrono::steady_clock::now();
  if (GetParam() == "ServerKilled") {
    ASSERT_EQ(kill(daemon, SIGKILL), 0);
  } else {
    ASSERT_TRUE(daemonCommand(microphone, "unload-module module-null-sink"));
  }
  const std::string lost =
      "tavrik-mic: capture interrupted: the microphone went away (unplugged, disabled or "
      "changed) (0x88890004)";
  ASSERT_TRUE(child->waitForOutput(lost, 10s)) << child->stderrBytes();
  const auto took = std::chrono::steady_clock::now() - fault;
  EXPECT_LT(took, 1s) << "the line came "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms after the fault";
  const auto atLoss = test::readWav(out.unix);
  const double cpuAtLoss = cpuSeconds(child->pid());
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpuSeconds(child->pid()) - cpuAtLoss, 0.3) << "the capture thread spins after the line";
  child->closeStdin();
  EXPECT_EQ(child->wait(), 0) << child->stderrBytes();
  const auto wav = test::readWav(out.unix);
  ASSERT_TRUE(wav && atLoss);
  EXPECT_TRUE(wav->consistent());
  EXPECT_GE(wav->seconds(), 0.4) << "the audio until the loss";
  EXPECT_EQ(wav->samples.size(), atLoss->samples.size()) << "nothing written after the loss";
  std::vector<std::string> expected = test::cleanStopLines(out.operand, "SIGTERM", wav->fileBytes);
  expected.insert(expected.begin() + 5, lost);
  EXPECT_EQ(child->stderrLines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, GoneMidRecording,
                         testing::Values("ServerKilled", "MicrophoneUnloaded"));

// A sound server that stalls mid-recording and goes on (a loaded laptop;
// here the daemon stopped with SIGSTOP, then SIGCONT): the stream is
// alive throughout, so nothing is reported, and the audio of the stall,
// delivered at once when the server goes on, is all in the file.
class StalledServer : public testing::TestWithParam<int> {};

TEST_P(StalledServer, LosesNothingAndSaysNothing) {
  if (const std::string why = whyNot(); !why.empty()) GTEST_SKIP() << why;
  TestMicrophone microphone("--tone 440");
  if (!microphone.usable()) return;
  TempDir dir;
  const Output out = {dir / "out.wav", windowsPath(dir / "out.wav")};
  const auto child = runExe(kExe, {out.operand}, {microphone.server()}, Input::Pipe);
  ASSERT_TRUE(child->waitForOutput("recording started\n")) << child->stderrBytes();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(500ms);
  const pid_t daemon = microphone.daemonPid();
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
  ASSERT_EQ(kill(daemon, SIGCONT), 0);
  std::this_thread::sleep_for(1500ms);
  const double held =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  child->closeStdin();
  ASSERT_EQ(child->wait(), 0) << child->stderrBytes();
  const auto wav = test::readWav(out.unix);
  ASSERT_TRUE(wav);
  EXPECT_EQ(child->stderrLines(), test::cleanStopLines(out.operand, "SIGTERM", wav->fileBytes));
  expectTheToneInA16kMonoWav(*wav, held);
  EXPECT_TRUE(hasNoSilence(*wav)) << "audio of the stall lost and filled with silence";
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledServer, testing::Values(250, 500, 1000),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

// Choosing the microphone: Wine shows each source of the private server
// as a capture endpoint (its description as the name, an id of its own),
// and an entry "PulseAudio" that follows the server's default. Two
// microphones that are not monitors (remap sources on two null sinks,
// 440 and 660 Hz), the first the server's default, and the sinks'
// monitors beside them.
class ChosenMicrophone : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = whyNot(); !why.empty()) GTEST_SKIP() << why;
    if (!microphone_.usable()) GTEST_SKIP() << "the test microphone did not start";
    for (const char* command :
         {"load-module module-null-sink sink_name=second rate=48000 "
          "sink_properties=device.description=Second",
          "load-module module-sine sink=second frequency=660",
          "load-module module-remap-source source_name=micA master=null.monitor "
          "source_properties=device.description=MicA",
          "load-module module-remap-source source_name=micB master=second.monitor "
          "source_properties=device.description=MicB",
          "set-default-source micA"}) {
      ASSERT_TRUE(microphone_.pactl(command)) << command;
    }
  }

  struct Listed {
    int status;
    std::string out;
    std::string err;
  };
  Listed list() {
    const std::string out = dir_ / "stdout";
    std::vector<std::string> env = wine().environment();
    env.push_back(microphone_.server());
    ChildProcess child({"/bin/sh", "-c", "exec \"$0\" \"$1\" --list-devices >\"$2\"",
                        test::Wine::loader(), kExe, out},
                       env);
    const int status = child.wait();
    return {status, test::readFile(out), child.stderrBytes()};
  }

  // The names listed, in order, and the id of the one named `name` ("" if none).
  static std::vector<std::string> namesIn(const std::string& listing) {
    std::vector<std::string> names;
    for (const std::string& entry : test::splitLines(listing)) {
      std::smatch match;
      if (std::regex_match(entry, match, kEntry)) names.push_back(match[2]);
    }
    return names;
  }
  static std::string idOf(const std::string& listing, const std::string& name) {
    for (const std::string& entry : test::splitLines(listing)) {
      std::smatch match;
      if (std::regex_match(entry, match, kEntry) && match[2] == name) return match[1];
    }
    return "";
  }

  std::unique_ptr<ChildProcess> record(const std::string& id, const std::string& operand) {
    return runExe(kExe, {"--device", id, operand}, {microphone_.server()}, Input::Pipe);
  }

  // What is heard at 440 Hz (the default's tone) and 660 Hz (MicB's).
  static double share(const test::WavFile& wav, double hz) {
    return test::toneShare(wav.samples, wav.sampleRate, hz);
  }

  static inline const std::regex kEntry{
      R"re(\{"id":"([^"]*)","name":"([^"]*)","default":(true|false),"monitor":false\})re"};
  TestMicrophone microphone_{"--tone 440 --cli"};
  TempDir dir_;
};

TEST_F(ChosenMicrophone, EveryOneIsListedWithOneDefault) {
  const Listed listed = list();
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  std::vector<std::string> names = namesIn(listed.out);
  EXPECT_EQ(names.size(), test::splitLines(listed.out).size()) << "every line an entry\n"
                                                               << listed.out;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"MicA", "MicB", "Monitor of Null Output",
                                             "Monitor of Second", "PulseAudio"}))
      << listed.out;
  const std::string pulse = idOf(listed.out, "PulseAudio");
  EXPECT_NE(listed.out.find(test::deviceLine(pulse, "PulseAudio", true, false)), std::string::npos)
      << listed.out;
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [&](const std::string& name) {
                            return listed.out.find(test::deviceLine(idOf(listed.out, name), name,
                                                                    true, false)) !=
                                   std::string::npos;
                          }),
            1)
      << listed.out;
  // The endpoint id as Windows writes it: {0.0.1.00000000}.{GUID} for capture.
  EXPECT_TRUE(std::regex_match(idOf(listed.out, "MicB"),
                               std::regex(R"(\{0\.0\.1\.00000000\}\.\{[0-9A-F-]{36}\})")))
      << listed.out;
}

TEST_F(ChosenMicrophone, TheChosenOneIsRecordedNotTheDefault) {
  const std::string micB = idOf(list().out, "MicB");
  ASSERT_NE(micB, "");
  const Output out = {dir_ / "out.wav", windowsPath(dir_ / "out.wav")};
  const auto child = record(micB, out.operand);
  ASSERT_TRUE(child->waitForOutput("recording started\n")) << child->stderrBytes();
  std::this_thread::sleep_for(1s);
  child->closeStdin();
  ASSERT_EQ(child->wait(), 0) << child->stderrBytes();
  const auto wav = test::readWav(out.unix);
  ASSERT_TRUE(wav);
  EXPECT_EQ(child->stderrLines(), test::cleanStopLines(out.operand, "SIGTERM", wav->fileBytes));
  EXPECT_GE(wav->seconds(), 1.0);
  EXPECT_GT(share(*wav, 660), 0.9);
  EXPECT_LT(share(*wav, kToneHz), 0.01) << "the default's tone";
}

// The chosen microphone going away mid-recording: the one interruption
// line, and no switch to the default (the file holds none of its 440 Hz,
// which plays on).
TEST_F(ChosenMicrophone, OneThatGoesAwayIsReportedAndNeverReplaced) {
  const std::string micB = idOf(list().out, "MicB");
  ASSERT_NE(micB, "");
  const Output out = {dir_ / "out.wav", windowsPath(dir_ / "out.wav")};
  const auto child = record(micB, out.operand);
  ASSERT_TRUE(child->waitForOutput("recording started\n")) << child->stderrBytes();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(microphone_.pactl("unload-module module-remap-source"));
  const std::string lost =
      "tavrik-mic: capture interrupted: the microphone went away (unplugged, disabled or "
      "changed) (0x88890004)";
  ASSERT_TRUE(child->waitForOutput(lost, 10s)) << child->stderrBytes();
  // Both remap sources are gone: bring the default back, for a switch to show.
  ASSERT_TRUE(microphone_.pactl("set-default-source null.monitor"));
  std::this_thread::sleep_for(500ms);
  child->closeStdin();
  EXPECT_EQ(child->wait(), 0) << child->stderrBytes();
  const auto wav = test::readWav(out.unix);
  ASSERT_TRUE(wav);
  std::vector<std::string> expected = test::cleanStopLines(out.operand, "SIGTERM", wav->fileBytes);
  expected.insert(expected.begin() + 5, lost);
  EXPECT_EQ(child->stderrLines(), expected);
  EXPECT_GE(wav->seconds(), 0.4);
  EXPECT_LT(share(*wav, kToneHz), 0.01) << "another microphone's audio after the loss";
}

// An empty id, or --device without an id or without an output path: the
// usage line, status 2, nothing recorded.
TEST_F(ChosenMicrophone, AnEmptyOrMissingIdIsAUsageError) {
  const Output out = {dir_ / "out.wav", windowsPath(dir_ / "out.wav")};
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--device", "", out.operand}, {"--device", out.operand}, {"--device"}}) {
    const auto child = runExe(kExe, args, {microphone_.server()}, Input::Pipe);
    EXPECT_EQ(child->wait(), 2) << child->stderrBytes();
    EXPECT_EQ(child->stderrLines(),
              std::vector<std::string>{"tavrik-mic: usage: tavrik-mic [--device ID] "
                                       "<output-file.wav> | tavrik-mic --list-devices"});
    EXPECT_FALSE(test::fileExists(out.unix));
  }
}

// Ids that name no capture endpoint now: status 3 with the line that
// names the id byte for byte (quotes, a backslash, a space, non-ASCII),
// no file. An id listed before its microphone went away (a choice a user
// saved, the headset since unplugged) is one that Windows still knows,
// absent: it is refused as well, never recorded from another microphone.
struct MissingId {
  std::string name;
  std::string id;  // "" for the id of MicB, removed before the start
  std::string reason;
};

void PrintTo(const MissingId& c, std::ostream* out) { *out << c.name; }

class MissingMicrophone : public ChosenMicrophone, public testing::WithParamInterface<MissingId> {};

TEST_P(MissingMicrophone, FailsTheStartNamingIt) {
  std::string id = GetParam().id;
  if (id.empty()) {
    id = idOf(list().out, "MicB");
    ASSERT_NE(id, "");
    ASSERT_TRUE(microphone_.pactl("unload-module module-remap-source"));
  }
  const Output out = {dir_ / "out.wav", windowsPath(dir_ / "out.wav")};
  const auto child = record(id, out.operand);
  EXPECT_EQ(child->wait(), 3) << child->stderrBytes();
  // No endpoint, so no answer on access: unknown, as without a microphone.
  EXPECT_EQ(
      child->stderrLines(),
      (std::vector<std::string>{
          "tavrik-mic: starting (output=" + out.operand + ")",
          "tavrik-mic: TCC mic auth=-1 (unknown)",
          "tavrik-mic: unknown TCC auth status (-1); proceeding anyway.",
          "tavrik-mic: constructing AVAudioRecorder…",
          "tavrik-mic: AVAudioRecorder constructed; calling record()…",
          "tavrik-mic: the microphone \"" + id + "\" does not exist (" + GetParam().reason + ")",
          kRecordFailed}));
  EXPECT_FALSE(test::fileExists(out.unix));
}

const std::string kNoSuchId = "Windows has no audio device with that id, 0x80070057";

INSTANTIATE_TEST_SUITE_P(Ids, MissingMicrophone,
                         testing::Values(MissingId{"Unknown", "nosuch", kNoSuchId},
                                         MissingId{"Quotes", "with \"quotes\"", kNoSuchId},
                                         MissingId{"Backslash", "back\\slash", kNoSuchId},
                                         MissingId{"Space", "with space", kNoSuchId},
                                         MissingId{"NonAscii", "Mikrofon-\xc3\xa4\xe2\x82\xac",
                                                   kNoSuchId},
                                         MissingId{"Unplugged", "", "it is unplugged or disabled"}),
                         [](const auto& info) { return info.param.name; });

// A listing is bounded as the start is: a server that accepts and never
// answers (stopped) is given up after 5 s, status 3, nothing listed.
TEST(WindowsDeviceList, AHungServerIsGivenUpAfter5s) {
  if (const std::string why = whyNot(); !why.empty()) GTEST_SKIP() << why;
  TestMicrophone frozen("--tone 440");
  if (!frozen.usable()) GTEST_SKIP() << "the test microphone did not start";
  TempDir dir;
  std::vector<std::string> env = wine().environment();
  env.push_back(frozen.server());
  frozen.freezeDaemon();
  ChildProcess child({"/bin/sh", "-c", "exec \"$0\" \"$1\" --list-devices >\"$2\"",
                      test::Wine::loader(), kExe, dir / "stdout"},
                     env);
  const int status = child.wait(30s);
  frozen.thawDaemon();
  EXPECT_EQ(status, 3) << child.stderrBytes();
  EXPECT_EQ(test::readFile(dir / "stdout"), "") << "nothing on standard output";
  EXPECT_EQ(
      child.stderrLines(),
      std::vector<std::string>{"tavrik-mic: the Windows audio service did not answer within 5 s"});
}

// One recorder per file (a double press with a fixed file name): a second
// tool on the path another is recording is turned away before it touches
// the file (status 4, the Linux build's line), which stays the first
// one's, whole and consistent. The hold goes with the process, however it
// ends: a file left by a finished or killed recording is recorded over.
class OneRecorderPerFile : public WindowsTool {
 protected:
  std::vector<std::string> refusedLines(const std::string& operand) {
    std::vector<std::string> lines = startLines(operand);
    lines.resize(3);  // up to "constructing"
    lines.push_back("tavrik-mic: recorder init failed: \"" + operand +
                    "\" is in use by another recording");
    return lines;
  }

  void expectItsOwnFile(const Output& out, ChildProcess& recording) {
    recording.closeStdin();
    EXPECT_EQ(recording.wait(), 0) << recording.stderrBytes();
    const auto wav = test::readWav(out.unix);
    ASSERT_TRUE(wav);
    EXPECT_TRUE(wav->consistent());
    EXPECT_EQ(recording.stderrLines(),
              test::cleanStopLines(out.operand, "SIGTERM", wav->fileBytes));
    EXPECT_GT(test::toneShare(wav->samples, 16000, kToneHz), 0.9) << "one recording, unbroken";
  }
};

TEST_F(OneRecorderPerFile, ASecondRecorderOnTheSamePathIsRefused) {
  const Output out = output("out.wav");
  const auto first = start(out.operand);
  ASSERT_TRUE(first->waitForOutput("recording started\n")) << first->stderrBytes();
  std::this_thread::sleep_for(300ms);
  const std::uint64_t before = test::readFile(out.unix).size();
  const auto second = start(out.operand);
  EXPECT_EQ(second->wait(), 4) << second->stderrBytes();
  EXPECT_EQ(second->stderrLines(), refusedLines(out.operand));
  EXPECT_GE(test::readFile(out.unix).size(), before) << "the second one truncated the file";
  std::this_thread::sleep_for(300ms);
  expectItsOwnFile(out, *first);
  // Finished, the file is anyone's again.
  const auto next = start(out.operand);
  ASSERT_TRUE(next->waitForOutput("recording started\n")) << next->stderrBytes();
  std::this_thread::sleep_for(300ms);
  expectItsOwnFile(out, *next);
}

// Two started at once on a path where no file is yet: both would create
// it; exactly one records, whichever opens it first.
TEST_F(OneRecorderPerFile, TwoStartedAtOnceOnANewPathMakeOneRecording) {
  for (int round = 0; round < 3; ++round) {
    const Output out = output("new" + std::to_string(round) + ".wav");
    const auto one = start(out.operand);
    const auto other = start(out.operand);
    // The one turned away ends its output before it gets this far.
    const bool oneRecords = one->waitForOutput("AVAudioRecorder constructed", 30s);
    ChildProcess& recording = oneRecords ? *one : *other;
    ChildProcess& turnedAway = oneRecords ? *other : *one;
    ASSERT_EQ(turnedAway.wait(), 4) << one->stderrBytes() << other->stderrBytes();
    EXPECT_EQ(turnedAway.stderrLines(), refusedLines(out.operand));
    ASSERT_TRUE(recording.waitForOutput("recording started\n")) << recording.stderrBytes();
    std::this_thread::sleep_for(300ms);
    expectItsOwnFile(out, recording);
  }
}

TEST_F(OneRecorderPerFile, AFileLeftByAKilledRecordingIsRecordedOver) {
  const Output out = output("out.wav");
  const auto killed = start(out.operand);
  ASSERT_TRUE(killed->waitForOutput("recording started\n")) << killed->stderrBytes();
  killed->sendSignal(SIGKILL);
  EXPECT_EQ(killed->wait(), 128 + SIGKILL);
  const auto next = start(out.operand);
  ASSERT_TRUE(next->waitForOutput("recording started\n")) << next->stderrBytes();
  std::this_thread::sleep_for(300ms);
  expectItsOwnFile(out, *next);
}

// A stop before "recording started" is held until the start-up ends, and
// answered at once (status 8) if that takes longer than the tool's 100 ms
// patience: here while Wine's driver waits for a server that accepts but
// never answers.
TEST(WindowsStopDuringStartUp, AHungServerIsAnsweredWithStatus8) {
  if (const std::string why = whyNot(); !why.empty()) GTEST_SKIP() << why;
  TestMicrophone microphone("--tone 440");
  if (!microphone.usable()) return;
  microphone.freezeDaemon();
  TempDir dir;
  const std::string operand = windowsPath(dir / "out.wav");
  const auto child = runExe(kExe, {operand}, {microphone.server()}, Input::Pipe);
  ASSERT_TRUE(child->waitForOutput("starting (output=")) << child->stderrBytes();
  std::this_thread::sleep_for(300ms);
  const auto stopped = std::chrono::steady_clock::now();
  child->closeStdin();
  const int status = child->wait(20s);
  const auto took = std::chrono::steady_clock::now() - stopped;
  microphone.thawDaemon();
  EXPECT_EQ(status, 8) << child->stderrBytes();
  EXPECT_LT(took, 3s) << "the verdict waited for the server";
  const auto lines = child->stderrLines();
  ASSERT_EQ(lines.size(), 2u) << child->stderrBytes();
  EXPECT_EQ(lines.back().rfind("tavrik-mic: received SIGTERM during initialization — ", 0), 0u)
      << lines.back();
}

// Stdin closed at the spawn, before Wine has even started the tool: the
// stop is neither lost nor early. Whether the start-up outlasts the
// patience after the tool sees it is up to Wine and the machine, so either
// verdict is right: 8 with its line, or a clean stop of a valid file.
TEST(WindowsStopDuringStartUp, AStopAtTheSpawnIsHeldAndAnswered) {
  if (const std::string why = whyNot(); !why.empty()) GTEST_SKIP() << why;
  const TestMicrophone& microphone = sharedMicrophone(MicKind::Monitor);
  if (!microphone.usable()) return;
  TempDir dir;
  const std::string operand = windowsPath(dir / "out.wav");
  const auto child = runExe(kExe, {operand}, {microphone.server()}, Input::Pipe);
  child->closeStdin();
  const int status = child->wait(20s);
  const auto lines = child->stderrLines();
  ASSERT_GE(lines.size(), 2u) << child->stderrBytes();
  if (status == 8) {
    EXPECT_EQ(lines.back().rfind("tavrik-mic: received SIGTERM during initialization — ", 0), 0u)
        << lines.back();
    return;
  }
  EXPECT_TRUE(status == 0 || status == 6) << child->stderrBytes();
  const auto wav = test::readWav(dir / "out.wav");
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  std::vector<std::string> expected = test::cleanStopLines(operand, "SIGTERM", wav->fileBytes);
  expected.resize(7);  // the verdict's line depends on what was captured
  EXPECT_EQ(
      std::vector<std::string>(lines.begin(), lines.begin() + std::min<size_t>(7, lines.size())),
      expected);
}

// TerminateProcess mid-recording (Node's subprocess.kill(), Task Manager):
// no handler runs, and the file is still valid up to its last write. Under
// Wine that is `taskkill /F` from another Windows program, or the Unix
// process's SIGKILL.
class Terminated : public WindowsTool, public testing::WithParamInterface<std::string> {};

TEST_P(Terminated, TheFileIsStillAValidWav) {
  const Output out = output("out.wav");
  const auto child = start(out.operand);
  ASSERT_TRUE(child->waitForOutput("recording started\n")) << child->stderrBytes();
  std::this_thread::sleep_for(1s);
  if (GetParam() == "TaskKill") {
    const std::string exeName = std::filesystem::path(kExe).filename();
    auto killer = runExe("taskkill", {"/F", "/IM", exeName}, {}, Input::Null);
    killer->wait();
  } else {
    child->sendSignal(SIGKILL);
  }
  child->wait();  // taskkill's TerminateProcess gives the status 0
  const auto lines = child->stderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "tavrik-mic: recording started") << "no handler ran";
  const auto wav = test::readWav(out.unix);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->intactAfterKill(0.25))
      << wav->fileBytes << " bytes, header says " << wav->dataSize;
  EXPECT_GE(wav->dataSize / 2.0 / 16000, 0.5) << "the samples written so far are counted";
}

INSTANTIATE_TEST_SUITE_P(Kills, Terminated, testing::Values("TaskKill", "SigKill"));

// A parent that stops reading stderr before the first line or mid-recording:
// the lines are lost (a failed WriteFile each), the recording and its
// status are not.
class ClosedStderr : public WindowsTool, public testing::WithParamInterface<bool> {};

TEST_P(ClosedStderr, CostsNoAudioAndNoStatus) {
  const bool atSpawn = GetParam();
  const Output out = output("out.wav");
  const auto child = start(out.operand);
  if (atSpawn) {
    child->closeStderr();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!test::fileExists(out.unix) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(test::fileExists(out.unix)) << "the tool died at its first line";
  } else {
    ASSERT_TRUE(child->waitForOutput("recording started\n")) << child->stderrBytes();
    child->closeStderr();
  }
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const auto stopped = std::chrono::steady_clock::now();
  child->closeStdin();
  EXPECT_EQ(child->wait(), 0) << "ended by the broken pipe, or no verdict";
  const auto wav = test::readWav(out.unix);
  ASSERT_TRUE(wav);
  // Less what a stop may miss at the tail (WindowsTail's worst bound): the
  // file may appear only a few ms before the hold is counted from.
  expectTheToneInA16kMonoWav(*wav,
                             std::chrono::duration<double>(stopped - started).count() - 0.025);
}

INSTANTIATE_TEST_SUITE_P(Parent, ClosedStderr, testing::Bool(),
                         [](const auto& info) { return info.param ? "AtSpawn" : "MidRecording"; });

// A parent that stops reading stderr without closing it (a full pipe, where
// each WriteFile blocks): from the spawn on, or from mid-recording. The
// stop must not wait on it: the first line that finds no room is given
// 250 ms, and once it is stuck every later line is dropped at once, so
// the verdict comes within about 250 ms of the stop (mid-recording: the
// stopping line meets the full pipe) or at once (at the spawn: the first
// line already did). 700 ms leaves Wine's exit room and still catches a
// tool that waits on every line (three lines at the stop: 750 ms at
// least) or waits longer on one. The file is whole either way, and no
// line reaches the parent cut.
class FullStderr : public WindowsTool, public testing::WithParamInterface<bool> {};

TEST_P(FullStderr, NeitherHoldsUpTheStopNorLosesAudio) {
  const bool atSpawn = GetParam();
  const Output out = output("out.wav");
  const auto child =
      runExe(kExe, {out.operand}, {microphone().server()}, test::Streams{{}, atSpawn, Input::Pipe});
  if (atSpawn) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!test::fileExists(out.unix) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(test::fileExists(out.unix)) << "start-up waited on the first line";
  } else {
    ASSERT_TRUE(child->waitForOutput("recording started\n")) << child->stderrBytes();
    child->fillStderr();
  }
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const auto stopped = std::chrono::steady_clock::now();
  child->closeStdin();
  const int status = child->wait(20s);
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_EQ(status, 0) << "no verdict, or killed";
  EXPECT_LT(took, 700ms) << "the stop waited for the parent to read: "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms";
  const auto wav = test::readWav(out.unix);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  const double held = std::chrono::duration<double>(stopped - started).count();
  EXPECT_GE(wav->seconds(), held - 0.1) << "audio lost while the pipe was full";
  EXPECT_LT(wav->seconds(), held + 0.5) << "recorded on after the stop";
  EXPECT_EQ(child->stderrLines(), atSpawn ? std::vector<std::string>{} : startLines(out.operand));
}

INSTANTIATE_TEST_SUITE_P(Parent, FullStderr, testing::Bool(),
                         [](const auto& info) { return info.param ? "AtSpawn" : "MidRecording"; });

// The stop collects what the endpoint captured before stdin closed, on the
// latent microphone (25 ms periods behind PulseAudio): the tone is muted
// for 100 ms as a marker, and the file's audio after the gap must reach the
// moment of the stop. Under Wine a packet's capture time is the moment
// Wine's driver received it from PulseAudio, up to one period after the
// microphone captured it, so the tool's tail rule (read until a packet
// dated at or after the stop) may end up to a period early: measured here,
// medians of 3 to 7 ms, single stops up to 17 ms. (Under Wine the bound
// catches a stop that loses audio already delivered, not one that skips
// the wait for audio in flight: Wine hands packets over as PulseAudio
// delivers them, so that wait has nothing to collect here; checked with
// the wait removed, which passed.)
TEST(WindowsTail, TheFileHoldsTheAudioUpToTheStop) {
  if (const std::string why = whyNot(); !why.empty()) GTEST_SKIP() << why;
  const TestMicrophone& microphone = sharedMicrophone(MicKind::Latent);
  if (!microphone.usable()) return;
  const test::Recorder exe{[&](const std::string& output) {
                             return runExe(kExe, {windowsPath(output)}, {microphone.server()},
                                           Input::Pipe);
                           },
                           [](ChildProcess& child) { child.closeStdin(); }};
  const std::vector<double> missing = test::missingAtTheStopMs(microphone, exe, 7);
  if (testing::Test::HasFailure()) return;
  ASSERT_GE(missing.size(), 5u) << "too few runs with a clean marker";
  std::string all;
  for (const double ms : missing) all += std::to_string(ms).substr(0, 5) + " ";
  EXPECT_LE(missing[missing.size() / 2], 12.5) << "missing ms per stop: " << all;
  EXPECT_LE(missing[missing.size() - 2], 30.0) << "missing ms per stop: " << all;
}

}  // namespace
