// The real recorder's pieces that need no sound server: the format it
// derives from the path and settings, the checks on the output location, and
// the WAV file it keeps valid while writing.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/audio/capture_format.h"
#include "platform/audio/output_path.h"
#include "platform/audio/wav_writer.h"
#include "tests/support/child_process.h"
#include "tests/support/wav_file.h"

namespace {

using platform::Settings;
using test::TempDir;

// Tests three stages of preparing a recording, none of which needs a microphone. The settings
// built here are the accepted baseline: captureFormatFor turns them and the path's extension into
// a format, and the refusal tests change or drop one entry of a fresh copy. canWriteAt is then
// tried on prepared places in a temporary directory. The format finally goes to WavWriter, whose
// files are read back from disk with test::readWav, so the tests judge the bytes written and not
// the writer's own account.
Settings dictationSettings() {
  // The C++ type of a value counts as well as its number: the rate is a double, and the same 16000
  // given as std::int64_t is refused below.
  return {{"AVFormatIDKey", std::uint32_t{0x6C70636D}},
          {"AVSampleRateKey", 16000.0},
          {"AVNumberOfChannelsKey", std::int64_t{1}},
          {"AVLinearPCMBitDepthKey", std::int64_t{16}},
          {"AVLinearPCMIsFloatKey", false},
          {"AVLinearPCMIsBigEndianKey", false}};
}

TEST(CaptureFormat, DictationSettingsGive16kMono16BitWav) {
  std::string error;
  const auto format = platform::captureFormatFor("/tmp/x.wav", dictationSettings(), error);
  ASSERT_TRUE(format) << error;
  EXPECT_EQ(format->rate, 16000u);
  EXPECT_EQ(format->channels, 1);
  // A frame is one sample per channel: 1 channel of 16 bits gives 2 bytes.
  EXPECT_EQ(format->frameBytes(), 2u);
  EXPECT_EQ(format->fileFormat, SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_FILE);
}

TEST(CaptureFormat, ContainerComesFromTheExtensionWhateverItsCase) {
  for (const char* path : {"a.wav", "/d/A.WAV", "b.Wave", "c.WAVE"}) {
    std::string error;
    EXPECT_TRUE(platform::captureFormatFor(path, dictationSettings(), error)) << path << error;
  }
  // Only the last extension of a file name counts, so "a.wav.txt" is refused. "dir.wav/" ends in a
  // slash and so has no file name at all.
  for (const char* path : {"a.mp3", "a", "a.wav.txt", "a.aiff", "a.caf", "dir.wav/", ".wav"}) {
    std::string error;
    EXPECT_FALSE(platform::captureFormatFor(path, dictationSettings(), error)) << path;
    EXPECT_NE(error.find(".wav"), std::string::npos) << error;
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
}

// ".wav" alone looks like a WAV path: the refusal says what is wrong with it
// instead of asking for the extension it already has.
TEST(CaptureFormat, ANameThatIsOnlyTheExtensionIsRefusedSayingSo) {
  for (const std::string name : {".wav", ".WAVE"}) {
    // The message quotes the whole path first and then the bare name: for "/d/" and ".WAVE" it
    // must hold both "/d/.WAVE" and ".WAVE".
    for (const std::string folder : {"", "/d/"}) {
      const std::string path = folder + name;
      std::string error;
      EXPECT_FALSE(platform::captureFormatFor(path, dictationSettings(), error)) << path;
      EXPECT_EQ(error, "unsupported file name for \"" + path + "\": \"" + name +
                           "\" is only an extension; give the recording a name, such as "
                           "\"recording.wav\"");
    }
  }
  std::string error;
  // A leading dot alone is no reason to refuse: here ".hidden" remains as the name once the
  // extension is taken off.
  EXPECT_TRUE(platform::captureFormatFor("/d/.hidden.wav", dictationSettings(), error)) << error;
}

struct RefusedSetting {
  std::string key;
  platform::SettingValue value;  // replaces the key's entry
  std::string named;             // the error must contain this
};

class CaptureFormatRefuses : public testing::TestWithParam<RefusedSetting> {};

TEST_P(CaptureFormatRefuses, ASettingItCannotHonour) {
  Settings settings = dictationSettings();
  // Assignment through [] also inserts a key the baseline lacks. That is how the
  // AVEncoderQualityKey case shows that an additional setting is refused and not silently ignored.
  settings[GetParam().key] = GetParam().value;
  std::string error;
  EXPECT_FALSE(platform::captureFormatFor("/tmp/x.wav", settings, error));
  EXPECT_NE(error.find(GetParam().named), std::string::npos) << error;
}

// Each case differs from the accepted settings in one entry, so the refusal can only come from
// that entry. The error gives the value in decimal, whatever its notation here: 0x61616320 appears
// as 1633772320. The two channel cases lie outside the accepted range at either end, 0 and 33.
INSTANTIATE_TEST_SUITE_P(
    Settings, CaptureFormatRefuses,
    testing::Values(
        RefusedSetting{"AVFormatIDKey", std::uint32_t{0x61616320}, "AVFormatIDKey=1633772320"},
        RefusedSetting{"AVSampleRateKey", 44100.5, "AVSampleRateKey=44100.5"},
        RefusedSetting{"AVSampleRateKey", 0.0, "AVSampleRateKey=0"},
        RefusedSetting{"AVSampleRateKey", std::int64_t{16000},
                       "AVSampleRateKey=16000 has the wrong type"},
        RefusedSetting{"AVNumberOfChannelsKey", std::int64_t{0}, "AVNumberOfChannelsKey=0"},
        RefusedSetting{"AVNumberOfChannelsKey", std::int64_t{33}, "AVNumberOfChannelsKey=33"},
        RefusedSetting{"AVLinearPCMBitDepthKey", std::int64_t{24}, "AVLinearPCMBitDepthKey=24"},
        RefusedSetting{"AVLinearPCMIsFloatKey", true, "AVLinearPCMIsFloatKey=true"},
        RefusedSetting{"AVLinearPCMIsBigEndianKey", true, "AVLinearPCMIsBigEndianKey=true"},
        RefusedSetting{"AVEncoderQualityKey", std::int64_t{1}, "AVEncoderQualityKey=1"}));

TEST(CaptureFormat, RefusesSettingsWithAnEntryMissing) {
  Settings settings = dictationSettings();
  // A missing bit depth must not be filled in with a default, even though 16 is the value that
  // would be accepted.
  settings.erase("AVLinearPCMBitDepthKey");
  std::string error;
  EXPECT_FALSE(platform::captureFormatFor("/tmp/x.wav", settings, error));
  EXPECT_NE(error.find("AVLinearPCMBitDepthKey is missing"), std::string::npos) << error;
}

// --- Output location ---

struct Location {
  std::string name;
  // A plain function pointer, so the lambdas below cannot capture anything; what they need reaches
  // them through the directory argument.
  std::string (*prepare)(const TempDir& dir);  // returns the path to check
  std::string reason;                          // empty: writable
};

class OutputLocation : public testing::TestWithParam<Location> {};

TEST_P(OutputLocation, IsJudgedWithoutTouchingIt) {
  TempDir dir;
  const std::string path = GetParam().prepare(dir);
  // Taken after prepare has run, so that files made by the case itself do not count as a change
  // made by the check.
  const auto before = test::fileExists(path);
  std::string error;
  const bool writable = platform::canWriteAt(path, error);
  EXPECT_EQ(writable, GetParam().reason.empty()) << error;
  if (!writable) {
    EXPECT_EQ(error, "cannot write \"" + path + "\": " + GetParam().reason);
  }
  EXPECT_EQ(test::fileExists(path), before) << "nothing created or removed";
}

// An empty reason expects success; otherwise the text is compared in full, not searched for. The
// last case makes a name of 304 characters, above the 255 that common Linux file systems allow.
INSTANTIATE_TEST_SUITE_P(
    Paths, OutputLocation,
    testing::Values(Location{"NewFile", [](const TempDir& d) { return d / "new.wav"; }, ""},
                    Location{"ExistingFile",
                             [](const TempDir& d) {
                               test::writeFile(d / "old.wav", "x");
                               return d / "old.wav";
                             },
                             ""},
                    Location{"MissingDirectory",
                             [](const TempDir& d) { return d / "missing/x.wav"; },
                             "No such file or directory"},
                    Location{"Directory",
                             [](const TempDir& d) {
                               std::filesystem::create_directory(d / "dir.wav");
                               return d / "dir.wav";
                             },
                             "Is a directory"},
                    Location{"Fifo",
                             [](const TempDir& d) {
                               // Opening a FIFO for writing normally waits for a reader, and none
                               // comes here, so a check that simply opened the path would hang.
                               mkfifo((d / "fifo.wav").c_str(), 0644);
                               return d / "fifo.wav";
                             },
                             "not a regular file"},
                    Location{"DanglingSymlink",
                             [](const TempDir& d) {
                               // The link's target lies in a directory that is never made, yet the
                               // reason must speak of the link and not just repeat the system's
                               // "No such file or directory".
                               std::filesystem::create_symlink(d / "nowhere/x.wav", d / "link.wav");
                               return d / "link.wav";
                             },
                             "a symbolic link to a file that does not exist"},
                    Location{"FileAsDirectory",
                             [](const TempDir& d) {
                               test::writeFile(d / "file", "x");
                               return d / "file/x.wav";
                             },
                             "Not a directory"},
                    Location{"NameTooLong",
                             [](const TempDir& d) { return d / (std::string(300, 'n') + ".wav"); },
                             "File name too long"}),
    [](const testing::TestParamInfo<Location>& info) { return info.param.name; });

// The parent directory of a file directly under the root is the root.
TEST(OutputLocationAtTheRoot, IsJudgedByTheRootDirectory) {
  // Only a writable root tells the root from a parent wrongly found empty.
  if (access("/", W_OK) != 0) GTEST_SKIP() << "the root directory is writable only for root";
  std::string error;
  EXPECT_TRUE(platform::canWriteAt("/tavrik-no-such-file.wav", error)) << error;
}

// A relative path reaches the recorder only when the working directory could
// not be resolved (it was deleted): it names no place a file could be made.
TEST(OutputLocationWithoutWorkingDirectory, IsRefusedNamingThePath) {
  TempDir dir;
  const std::string gone = dir / "gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  // Must be read before the directory is removed, as the working directory has no path afterwards.
  const std::string before = std::filesystem::current_path();
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  std::string error;
  const bool writable = platform::canWriteAt("out.wav", error);
  // Go back before judging the result: the working directory belongs to the whole process, and
  // later tests would otherwise start in a deleted one.
  ASSERT_EQ(chdir(before.c_str()), 0);
  EXPECT_FALSE(writable);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's reason open.
  EXPECT_EQ(error.rfind("cannot write \"out.wav\": ", 0), 0u) << error;
}

// --- The WAV file ---

platform::CaptureFormat dictationFormat() {
  std::string error;
  // The path matters only for its extension; the tests create their files elsewhere. Dereferencing
  // relies on the baseline settings being accepted, which the first test asserts.
  return *platform::captureFormatFor("/tmp/x.wav", dictationSettings(), error);
}

// Consecutive values make a lost, repeated or misplaced sample visible: ramp(160, 1000) gives 1000
// to 1159. Results above 32767 would not fit the sample type.
std::vector<std::int16_t> ramp(size_t count, int start) {
  std::vector<std::int16_t> samples(count);
  for (size_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>(start + i);
  return samples;
}

// The data limit follows from the header: its RIFF size field holds the
// file size less 8 in 32 bits, and the samples start after the header.
TEST(WavWriter, DataLimitIsTheMostTheHeaderCanDescribe) {
  TempDir dir;
  std::string error;
  platform::WavWriter::create(dir / "a.wav", dictationFormat(), error)->close();
  const auto wav = test::readWav(dir / "a.wav");
  ASSERT_TRUE(wav);
  // The largest file is 0xFFFFFFFF + 8 bytes, from which the header is taken off. With samples
  // starting at byte 44 that leaves 4294967259 bytes. The ull suffix keeps the sum from wrapping
  // in 32 bits.
  EXPECT_EQ(platform::kWavDataLimit, 0xFFFFFFFFull + 8 - wav->dataOffset);
}

TEST(WavWriter, TheFileOnDiskIsValidAfterEveryWrite) {
  TempDir dir;
  std::string error;
  auto writer = platform::WavWriter::create(dir / "a.wav", dictationFormat(), error);
  ASSERT_TRUE(writer) << error;
  // Read before the first write: the header must already be on disk, so that a recording ended at
  // once is still a valid, empty WAV.
  auto empty = test::readWav(dir / "a.wav");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->fileBytes, 44u) << "an empty recording must be a header of at most 64 bytes";
  EXPECT_TRUE(empty->consistent());

  std::vector<std::int16_t> all;
  for (int chunk = 0; chunk < 3; ++chunk) {
    const auto samples = ramp(160, chunk * 1000);
    // The length is in bytes, not samples: 160 samples are 320 bytes.
    ASSERT_TRUE(writer->write(samples.data(), samples.size() * 2));
    all.insert(all.end(), samples.begin(), samples.end());
    // Read while the writer is still open: this is what a killed process leaves.
    const auto wav = test::readWav(dir / "a.wav");
    ASSERT_TRUE(wav);
    EXPECT_TRUE(wav->consistent()) << "after chunk " << chunk;
    // Compares everything written so far, so a header update that damaged earlier chunks would
    // show.
    EXPECT_EQ(wav->samples, all);
  }
  writer->close();
  const auto wav = test::readWav(dir / "a.wav");
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  EXPECT_EQ(wav->formatTag, 1);
  EXPECT_EQ(wav->channels, 1);
  EXPECT_EQ(wav->sampleRate, 16000u);
  EXPECT_EQ(wav->bitsPerSample, 16);
  EXPECT_EQ(wav->samples, all);
}

TEST(WavWriter, StopsAtTheLargestSizeTheHeaderCanDescribe) {
  TempDir dir;
  std::string error;
  // The last argument lowers the data limit from 4 GiB to something a test can reach. It is odd on
  // purpose of the check: 1001 bytes hold 500 whole frames of 2 bytes, so 1 byte must stay unused.
  auto writer = platform::WavWriter::create(dir / "a.wav", dictationFormat(), error, 1001);
  ASSERT_TRUE(writer) << error;
  const auto samples = ramp(400, 0);
  EXPECT_TRUE(writer->write(samples.data(), 800));
  // After 800 bytes 201 are left, of which 200 make whole frames. Those are still stored, although
  // the call returns false: a false result does not mean that nothing was written.
  EXPECT_FALSE(writer->write(samples.data(), 800)) << "only 200 of these bytes fit";
  EXPECT_NE(writer->failure().find("4 GiB"), std::string::npos) << writer->failure();
  // Only 1 byte remains, less than a frame, so even a single sample is refused.
  EXPECT_FALSE(writer->write(samples.data(), 2));
  writer->close();
  const auto wav = test::readWav(dir / "a.wav");
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->consistent());
  EXPECT_EQ(wav->dataSize, 1000u) << "whole frames up to the limit";
}

TEST(WavWriter, CreateTruncatesAnExistingFileAndReportsWhatFails) {
  TempDir dir;
  // Longer than the 44-byte header, so old content left behind would show in the file size.
  test::writeFile(dir / "a.wav", std::string(5000, 'x'));
  std::string error;
  EXPECT_TRUE(platform::WavWriter::create(dir / "a.wav", dictationFormat(), error));
  EXPECT_EQ(test::readWav(dir / "a.wav")->fileBytes, 44u);

  EXPECT_FALSE(platform::WavWriter::create(dir / "no/a.wav", dictationFormat(), error));
  // The / operator binds tighter than +, so the path is joined before the text is put around it.
  EXPECT_EQ(error, "cannot write \"" + dir / "no/a.wav" + "\": No such file or directory");
}

// Stands in for a full disk: writes past `bytes` fail with EFBIG (SIGXFSZ
// ignored), with no file system to mount.
class FileSizeLimit {
 public:
  // The previous handler is kept for the destructor. With the default action, SIGXFSZ would end
  // the test program at the first write past the limit.
  explicit FileSizeLimit(rlim_t bytes) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    // Only the soft limit is lowered. The hard limit stays, since an unprivileged process could
    // not raise it again.
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    // The limit goes first: were the signal restored before it, a write in between could end the
    // process.
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, handler_);
  }
  // A copy would restore the limit and the handler a second time, possibly while another limit is
  // in force.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*handler_)(int);
};

TEST(WavWriter, CreateLeavesNoFileBehindWhenNotEvenTheHeaderFits) {
  TempDir dir;
  test::writeFile(dir / "old.wav", "x");
  for (const std::string name : {"new.wav", "old.wav"}) {
    std::string error;
    {
      // The limit covers the whole process, so the scope holds just the one call. Creating an
      // empty file still succeeds at limit 0; the first header byte is what fails, and by then
      // "new.wav" may exist and has to be removed.
      const FileSizeLimit full(0);
      EXPECT_FALSE(platform::WavWriter::create(dir / name, dictationFormat(), error)) << name;
    }
    EXPECT_EQ(error.rfind("cannot write \"" + dir / name + "\": ", 0), 0u) << error;
    // A file the writer created goes again; one that was there stays.
    EXPECT_EQ(test::fileExists(dir / name), name == "old.wav");
  }
}

}  // namespace
