// The long-path rule of the Windows build (platform/windows/path.h): which
// paths the file functions get in the \\?\ form. Pure string work, so it
// runs here; Wine does not enforce the classic limit, so the end-to-end
// recording into a long path (windows_e2e_test) cannot show a path that
// was not converted.
#include <gtest/gtest.h>

#include <string>

#include "platform/windows/path.h"

namespace {

using platform::extendedLengthForm;
using platform::kClassicPathLimit;

// `head` followed by folders named a, then rec.wav: `length` characters.
std::wstring pathOf(const std::wstring& head, size_t length) {
  std::wstring path = head;
  const std::wstring name = L"rec.wav";
  while (path.size() + 2 + name.size() <= length) path += L"a\\";
  path += std::wstring(length - path.size() - name.size(), L'b') + name;
  return path;
}

struct LongPathCase {
  std::string name;
  std::wstring head;         // the path's start, filled up to the length
  std::wstring convertedTo;  // what replaces `head` once converted; empty: unchanged
};

void PrintTo(const LongPathCase& c, std::ostream* out) { *out << c.name; }

class LongPath : public testing::TestWithParam<LongPathCase> {};

TEST_P(LongPath, GetsTheExtendedFormFromTheClassicLimitOn) {
  const LongPathCase& c = GetParam();
  // Up to 259 characters the path and its terminating null fit MAX_PATH.
  const std::wstring fits = pathOf(c.head, kClassicPathLimit - 1);
  EXPECT_EQ(extendedLengthForm(fits), fits);
  for (const size_t length : {kClassicPathLimit, size_t{1000}, size_t{32000}}) {
    const std::wstring path = pathOf(c.head, length);
    ASSERT_EQ(path.size(), length);
    const std::wstring expected =
        c.convertedTo.empty() ? path : c.convertedTo + path.substr(c.head.size());
    EXPECT_TRUE(extendedLengthForm(path) == expected) << length << " characters";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LongPath,
    testing::Values(LongPathCase{"Drive", L"C:\\", L"\\\\?\\C:\\"},
                    LongPathCase{"LowerCaseDrive", L"z:\\", L"\\\\?\\z:\\"},
                    LongPathCase{"Unc", L"\\\\server\\share\\", L"\\\\?\\UNC\\server\\share\\"},
                    LongPathCase{"DeviceNamespaceDrive", L"\\\\.\\C:\\", L"\\\\?\\C:\\"},
                    LongPathCase{"AlreadyExtended", L"\\\\?\\C:\\", L""},
                    LongPathCase{"AlreadyExtendedUnc", L"\\\\?\\UNC\\server\\share\\", L""},
                    LongPathCase{"Pipe", L"\\\\.\\pipe\\", L""}),
    [](const testing::TestParamInfo<LongPathCase>& info) { return info.param.name; });

}  // namespace
