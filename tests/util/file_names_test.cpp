#include "util/file_names.hpp"
#include "util/unicode.hpp"

#include <gtest/gtest.h>

namespace twk {
namespace {

struct NameCase {
    std::string title;
    std::string expected;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.title << '"'; }

class SanitizeFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SanitizeFileName, Cleans) {
    EXPECT_EQ(sanitize_file_name(GetParam().title), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeFileName,
    ::testing::Values(NameCase{"a/b:c", "a b c"}, NameCase{"<>:\"/\\|?*x", "x"},
                      NameCase{"one  \t two\r\nthree", "one two three"},
                      NameCase{"\u00a0 lead\u2003and\u3000trail \u2028", "lead and trail"},
                      NameCase{"ctrl\x01\x7f\xc2\x85\xc2\x9fz", "ctrl z"},
                      NameCase{"CON", "video CON"}, NameCase{"con.mp3", "video con.mp3"},
                      NameCase{"COM1", "video COM1"}, NameCase{"LPT9.txt", "video LPT9.txt"},
                      NameCase{"com\u0131", "video com\u0131"}, NameCase{"COM10", "COM10"},
                      NameCase{"Console", "Console"}, NameCase{"nul", "video nul"},
                      NameCase{"Title...", "Title"}, NameCase{"Title . . .", "Title . ."},
                      NameCase{"...", "video"}, NameCase{"???", "video"}, NameCase{"", "video"},
                      NameCase{"   ", "video"},
                      NameCase{"Caf\u00e9 \U0001F600 clip", "Caf\u00e9 \U0001F600 clip"}));

TEST(SanitizeFileName, KeepsAtMost120CodePoints) {
    EXPECT_EQ(sanitize_file_name(std::string(130, 'a')), std::string(120, 'a'));

    std::string emoji;
    for (int i = 0; i < 130; ++i) {
        emoji += "\U0001F600";
    }
    const auto cut = sanitize_file_name(emoji);
    EXPECT_EQ(code_point_count(cut), 120u);
    EXPECT_EQ(cut.size(), 480u);

    // A blank and a dot at the end of the kept part go after the cut.
    EXPECT_EQ(sanitize_file_name(std::string(118, 'b') + " .tail"), std::string(118, 'b'));
}

TEST(SanitizeFileName, InvalidBytesBecomeReplacementCharacters) {
    EXPECT_EQ(sanitize_file_name("a\xff"
                                 "b"),
              "a\uFFFD"
              "b");
}

} // namespace
} // namespace twk
