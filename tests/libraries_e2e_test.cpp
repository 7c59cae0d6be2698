// The real tool on a system that lacks one of its sound libraries. Each
// case hides libraries from the tool alone: a mount namespace of its own
// (`unshare -m`) with /dev/null, or a library that lacks the functions the
// tool calls (incomplete_library.cpp), bind-mounted over the library's
// file. The dynamic loader then sees what it would see on a machine
// without the package, or with a version too old; ALSA's configuration
// loses what would be gone with libpulse too (pulseAlsaHooks). Mounting needs root;
// without root or unshare the tests skip.
//
// The tool under test is TAVRIK_TEST_TOOL when set (e.g. the portable
// release's binary), else the one this build made. The files hidden are
// the libraries this test program's own loader finds by soname, so a tool
// built for another architecture needs its libraries hidden by other means.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_microphone.h"
#include "tests/support/wav_file.h"

namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;

constexpr const char* kPulse = "libpulse.so.0";
constexpr const char* kAlsa = "libasound.so.2";
constexpr const char* kSndfile = "libsndfile.so.1";
constexpr const char* kEmpty = "/dev/null";

std::string tool() {
  const char* chosen = std::getenv("TAVRIK_TEST_TOOL");
  return chosen != nullptr && *chosen != '\0' ? chosen : TAVRIK_BIN;
}

// The file the dynamic loader opens for `soname`: symlinks resolved, since
// a bind mount over a symlink would cover the file it points to anyway.
std::string libraryFile(const char* soname) {
  void* handle = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return "";
  link_map* map = nullptr;
  std::string path;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
    path = std::filesystem::canonical(map->l_name);
  }
  dlclose(handle);
  return path;
}

// Why a library cannot be hidden here, or "" when it can.
std::string cannotHide() {
  if (geteuid() != 0) return "hiding a library takes a bind mount, which needs root";
  const std::string target = libraryFile(kPulse);
  if (target.empty()) return "libpulse.so.0 is not installed";
  const std::string probe = "unshare -m -- mount --bind /dev/null '" + target + "' >/dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) return "unshare -m with a bind mount is not available";
  return "";
}

// ALSA configuration files that load libpulse themselves (the pulse
// plugins' hook, which makes the pulse plugin ALSA's default while a server
// runs). They come with packages that depend on libpulse, so a system
// without libpulse has none; left in place, alsa-lib fails to read its
// configuration at all.
std::vector<std::string> pulseAlsaHooks() {
  std::vector<std::string> hooks;
  for (const char* folder : {"/etc/alsa/conf.d", "/usr/etc/alsa/conf.d", "/var/lib/alsa/conf.d"}) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string file = std::filesystem::canonical(entry.path(), error);
      if (error || test::readFile(file).find("libasound_module_conf_pulse") == std::string::npos ||
          std::find(hooks.begin(), hooks.end(), file) != hooks.end()) {
        continue;
      }
      hooks.push_back(file);
    }
  }
  return hooks;
}

// A library and what covers its file.
struct Hidden {
  const char* soname;
  std::string cover;
};

// Runs `command` with `hidden` covered, in a mount namespace of its own.
// The shell execs the command, so the child's pid is the command's.
ChildProcess startHiding(const std::vector<Hidden>& hidden, const std::vector<std::string>& env,
                         const std::vector<std::string>& command) {
  std::vector<std::string> argv = {
      "unshare",
      "-m",
      "--",
      "sh",
      "-c",
      "while [ \"$1\" != -- ]; do mount --bind \"$1\" \"$2\" || exit 125; shift 2; done; "
      "shift; exec \"$@\"",
      "sh"};
  for (const Hidden& library : hidden) {
    argv.push_back(library.cover);
    argv.push_back(libraryFile(library.soname));
    // libpulse itself needs libsndfile.
    if (library.soname != kPulse && library.soname != kSndfile) continue;
    for (const std::string& hook : pulseAlsaHooks()) {
      argv.push_back(kEmpty);
      argv.push_back(hook);
    }
  }
  argv.push_back("--");
  argv.push_back("env");
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), command.begin(), command.end());
  return ChildProcess(argv);
}

// The tool recording `output` with `hidden` covered.
ChildProcess startHiding(const std::vector<Hidden>& hidden, const std::vector<std::string>& env,
                         const std::string& output) {
  return startHiding(hidden, env, std::vector<std::string>{tool(), output});
}

// ALSA's default device on a private JACK server (testmic.sh): real timing
// without libpulse, which the pulse ALSA plugin would need. It captures
// silence.
class JackDevice {
 public:
  JackDevice() {
    ready_ = test::testmic("jack-start", dir_.path(), "", &reason_) == 0 &&
             test::testmic("alsa-config", dir_.path(), "--device jack", &reason_) == 0;
  }
  ~JackDevice() { test::testmic("stop", dir_.path()); }
  bool usable() const { return test::rigUsable(ready_, "the JACK device", reason_); }
  // No sound server of the tool's own to find, should libpulse be there.
  std::vector<std::string> env() const {
    std::string name = test::readFile(dir_ / "jack.name");
    name.erase(name.find_last_not_of('\n') + 1);
    return {"HOME=" + dir_ / "alsa-home", "PULSE_SERVER=unix:" + dir_ / "no-server",
            "JACK_DEFAULT_SERVER=" + name};
  }

 private:
  TempDir dir_;
  bool ready_ = false;
  std::string reason_;
};

class LibrariesHidden : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    skipReason = new std::string(cannotHide());
    if (skipReason->empty()) device = new JackDevice;
  }
  static void TearDownTestSuite() {
    delete device;
    delete skipReason;
  }
  void SetUp() override {
    if (!skipReason->empty()) GTEST_SKIP() << *skipReason;
    device->usable();  // else failed or skipped
  }

  static std::string* skipReason;
  static JackDevice* device;
  TempDir dir;
};

std::string* LibrariesHidden::skipReason = nullptr;
JackDevice* LibrariesHidden::device = nullptr;

// Without a usable libpulse the tool records from ALSA, as where no sound
// server answers: the normal lines, the whole hold in the file.
struct RecordingCase {
  std::string name;
  std::string pulseCover;
};

void PrintTo(const RecordingCase& c, std::ostream* out) { *out << c.name; }

class WithoutLibpulse : public LibrariesHidden,
                        public testing::WithParamInterface<RecordingCase> {};

TEST_P(WithoutLibpulse, RecordsFromAlsa) {
  const std::string output = dir / "out.wav";
  ChildProcess child = startHiding({{kPulse, GetParam().pulseCover}}, device->env(), output);
  ASSERT_TRUE(child.waitForOutput("recording started\n")) << child.stderrBytes();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const auto stopped = std::chrono::steady_clock::now();
  child.sendSignal(SIGTERM);
  // The JACK device captures silence: exact zeros, judged as no audio.
  ASSERT_EQ(child.wait(), 5) << child.stderrBytes();

  const auto wav = test::readWav(output);
  ASSERT_TRUE(wav);
  EXPECT_EQ(child.stderrLines(), test::silentStopLines(output, wav->fileBytes, test::kMutedCause));
  EXPECT_TRUE(wav->consistent());
  EXPECT_EQ(wav->sampleRate, 16000u);
  const double held = std::chrono::duration<double>(stopped - started).count();
  EXPECT_NEAR(wav->seconds(), held, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Libpulse, WithoutLibpulse,
                         testing::Values(RecordingCase{"Missing", kEmpty},
                                         RecordingCase{"LackingAFunction", INCOMPLETE_LIBRARY}),
                         [](const testing::TestParamInfo<RecordingCase>& info) {
                           return info.param.name;
                         });

// A library the tool cannot do without: the status and lines of the
// contract, with one line that names the library and what the loader said.
struct FailureCase {
  std::string name;
  std::vector<Hidden> hidden;
  std::vector<std::string> lines;  // after "starting"; kReason marks the reason line
  std::string reason;              // a regular expression the reason line matches
  int status;
};

constexpr const char* kReason = "(reason)";

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class WithoutASoundSystem : public LibrariesHidden,
                            public testing::WithParamInterface<FailureCase> {};

TEST_P(WithoutASoundSystem, EndsWithinTheContract) {
  const FailureCase& c = GetParam();
  const std::string output = dir / "out.wav";
  ChildProcess child = startHiding(c.hidden, device->env(), output);
  EXPECT_EQ(child.wait(), c.status) << child.stderrBytes();

  const std::vector<std::string> lines = child.stderrLines();
  ASSERT_EQ(lines.size(), c.lines.size() + 1) << child.stderrBytes();
  EXPECT_EQ(lines[0], "tavrik-mic: starting (output=" + output + ")");
  for (std::size_t i = 0; i < c.lines.size(); ++i) {
    if (c.lines[i] == kReason) {
      EXPECT_TRUE(std::regex_match(lines[i + 1], std::regex("tavrik-mic: " + c.reason)))
          << lines[i + 1];
    } else {
      EXPECT_EQ(lines[i + 1], c.lines[i]);
    }
  }
  EXPECT_FALSE(test::fileExists(output));
}

const char* const kNoStart =
    "tavrik-mic: AVAudioRecorder.record() returned false — usually means TCC denied between probe "
    "and record(), or the audio session couldn't be acquired.";

const std::vector<std::string> kUnknownThenReason = {
    "tavrik-mic: TCC mic auth=-1 (unknown)",
    "tavrik-mic: unknown TCC auth status (-1); proceeding anyway.",
    "tavrik-mic: constructing AVAudioRecorder…",
    "tavrik-mic: AVAudioRecorder constructed; calling record()…",
    kReason,
    kNoStart};

// dlerror's text for a library covered by /dev/null, and for one that
// lacks a function.
const std::string kTooShort = "\\(/[^ ]*: file too short\\)";
const std::string kUndefined = "\\(/[^ ]*: undefined symbol: [a-z_]+\\)";

INSTANTIATE_TEST_SUITE_P(
    Libraries, WithoutASoundSystem,
    testing::Values(
        FailureCase{"NeitherLibpulseNorAlsaLib",
                    {{kPulse, kEmpty}, {kAlsa, kEmpty}},
                    kUnknownThenReason,
                    "cannot use libpulse\\.so\\.0 " + kTooShort +
                        "; cannot use libasound\\.so\\.2 " + kTooShort,
                    3},
        FailureCase{"NoAlsaLibAndNoServer",
                    {{kAlsa, kEmpty}},
                    kUnknownThenReason,
                    "no sound server answered; cannot use libasound\\.so\\.2 " + kTooShort,
                    3},
        FailureCase{"AnAlsaLibLackingAFunction",
                    {{kPulse, kEmpty}, {kAlsa, INCOMPLETE_LIBRARY}},
                    kUnknownThenReason,
                    "cannot use libpulse\\.so\\.0 " + kTooShort +
                        "; cannot use libasound\\.so\\.2 " + kUndefined,
                    3},
        FailureCase{"NoLibsndfile",
                    {{kSndfile, kEmpty}},
                    {"tavrik-mic: TCC mic auth=3 (authorized)",
                     "tavrik-mic: constructing AVAudioRecorder…", kReason},
                    "recorder init failed: cannot use libsndfile\\.so\\.1 " + kTooShort,
                    4},
        // As after a partial upgrade: found out at the load, not
        // by the loader ending the process (127) at the first call.
        FailureCase{"ALibsndfileWhoseDependencyLacksAFunction",
                    {{kSndfile, SNDFILE_NEEDING_MORE}},
                    {"tavrik-mic: TCC mic auth=3 (authorized)",
                     "tavrik-mic: constructing AVAudioRecorder…", kReason},
                    "recorder init failed: cannot use libsndfile\\.so\\.1 " + kUndefined,
                    4}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The list of microphones without a sound library: the reason the
// recording would give, status 3, nothing on standard output; without
// libpulse alone, ALSA's devices.
TEST_F(LibrariesHidden, WithoutEitherLibraryTheListSaysWhy) {
  const std::string out = dir / "devices.jsonl";
  ChildProcess child = startHiding({{kPulse, kEmpty}, {kAlsa, kEmpty}}, device->env(),
                                   {"sh", "-c", "exec \"$0\" --list-devices >\"$1\"", tool(), out});
  EXPECT_EQ(child.wait(), 3) << child.stderrBytes();
  const std::vector<std::string> lines = child.stderrLines();
  ASSERT_EQ(lines.size(), 1u) << child.stderrBytes();
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex("tavrik-mic: cannot use libpulse\\.so\\.0 " + kTooShort +
                                          "; cannot use libasound\\.so\\.2 " + kTooShort)))
      << lines[0];
  EXPECT_EQ(test::readFile(out), "") << "nothing on standard output";
}

TEST_F(LibrariesHidden, WithoutLibpulseTheListIsAlsas) {
  const std::string out = dir / "devices.jsonl";
  ChildProcess child = startHiding({{kPulse, kEmpty}}, device->env(),
                                   {"sh", "-c", "exec \"$0\" --list-devices >\"$1\"", tool(), out});
  EXPECT_EQ(child.wait(), 0) << child.stderrBytes();
  EXPECT_EQ(child.stderrBytes(), "");
  EXPECT_NE(test::readFile(out).find(test::deviceLine("default", "default", true, false)),
            std::string::npos)
      << test::readFile(out);
}

}  // namespace
