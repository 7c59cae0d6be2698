// Texts from libraries and the system become one diagnostic line each.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/one_line.h"

namespace {

struct OneLineCase {
  std::string name;
  std::string text;
  std::string line;
};

void PrintTo(const OneLineCase& c, std::ostream* out) { *out << c.name; }

class OneLine : public testing::TestWithParam<OneLineCase> {};

TEST_P(OneLine, KeepsTheWordsOnOneLine) {
  EXPECT_EQ(platform::oneLine(GetParam().text), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OneLine,
    testing::Values(OneLineCase{"Plain", "No such entity", "No such entity"},
                    // Windows' FormatMessage ends its messages with CR LF, sometimes after a space.
                    OneLineCase{"EndingInCrLf", "The device is not ready. \r\n",
                                "The device is not ready."},
                    OneLineCase{"InnerCrLf", "Access is denied.\r\nAsk the administrator.",
                                "Access is denied. Ask the administrator."},
                    // ALSA's device descriptions put the card and the device on two lines.
                    OneLineCase{"InnerLineFeed", "HDA Intel PCH, ALC892 Analog\nFront microphone",
                                "HDA Intel PCH, ALC892 Analog Front microphone"},
                    OneLineCase{"ARunOfBreaks", "first\n\r\n\nsecond", "first second"},
                    OneLineCase{"ALoneCarriageReturn", "over\rwritten", "over written"},
                    OneLineCase{"OnlyBreaks", "\r\n\n", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
