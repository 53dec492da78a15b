/*
 * Checks how a title turns into a file name, first through sanitize_file_name alone and then
 * through download_base_name, which adds a label. Table rows feed one parameterised test for the
 * cleaning, while the length rules have tests of their own. The two limits differ: cleaning caps
 * code points, and the base name is also held to a byte count so that a number and an extension
 * still fit in 255 bytes.
 */
#include "util/file_names.hpp"
#include "util/unicode.hpp"

#include <gtest/gtest.h>

namespace twk {
namespace {

struct NameCase {
    std::string title;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be shown as
// the raw bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << '"' << c.title << '"';
}

class SanitizeFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SanitizeFileName, Cleans) {
    EXPECT_EQ(sanitize_file_name(GetParam().title), GetParam().expected);
}

// A run of forbidden characters, controls or blanks becomes one blank, so the four controls in the
// ctrl row leave a single one. At the end dots go first, then blanks, once each: "Title . . ."
// loses its last dot and the blank before it, and keeps "Title . .". Device names match in either
// case and before an extension, but not as a mere prefix, so COM10 and Console pass.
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

// Names that hide themselves, get swept as temporary files or lie about
// their extension.
INSTANTIATE_TEST_SUITE_P(
    NoLeadingDotsNoInvisibleControls, SanitizeFileName,
    ::testing::Values(NameCase{".twk-1-1", "twk-1-1"}, NameCase{"...hidden", "hidden"},
                      NameCase{". . .x", "x"}, NameCase{" .bashrc ", "bashrc"},
                      NameCase{".CON", "video CON"}, NameCase{". . .", "video"},
                      NameCase{"evil\u202Egpj.exe", "evilgpj.exe"},
                      NameCase{"a\u200Bb\u200Cc\u200Dd\u200Ee\u200Ff", "abcdef"},
                      NameCase{"\u202A\u202B\u202C\u202Dx\u2066\u2067\u2068\u2069\uFEFF", "x"},
                      NameCase{"\u202E", "video"}, NameCase{"a\u2010b\u2065c", "a\u2010b\u2065c"}));

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

TEST(DownloadBaseName, TheWholeNameFitsLinuxWithANumberAndTheExtension) {
    struct Case {
        std::string title;
        std::string label;
        std::string base;
    };
    const std::string cjk = "\u65e5";       // three bytes
    const std::string emoji = "\U0001F600"; // four bytes
    // The label's length moves the cut. " [2160p60]" takes 10 bytes and the number with the
    // extension 10 more, which leaves 235 for the title: 78 three-byte characters make 234, and a
    // 79th would not fit whole. In the last row 120 + 1 + 117 bytes fill the 238 exactly.
    const Case cases[] = {
        {"Intro: Part/1", "720p", "Intro Part 1 [720p]"},
        // 120 characters are kept, then cut to 238 bytes for " [720p]" and " (999).mp4".
        {repeat(emoji, 300), "720p", repeat(emoji, 59) + " [720p]"},
        {repeat(cjk, 125), "720p", repeat(cjk, 79) + " [720p]"},
        {repeat(cjk, 125), "2160p60", repeat(cjk, 78) + " [2160p60]"},
        // A cut just after a blank or a dot drops them, as at the end of any name.
        {repeat(cjk, 79) + " " + repeat(cjk, 30), "720p", repeat(cjk, 79) + " [720p]"},
        {repeat(cjk, 79) + "." + repeat(cjk, 30), "720p", repeat(cjk, 79) + " [720p]"},
        {repeat(cjk, 40) + "a" + repeat(cjk, 70), "720p",
         repeat(cjk, 40) + "a" + repeat(cjk, 39) + " [720p]"},
    };
    for (const auto& c : cases) {
        const std::string base = download_base_name(c.title, c.label);
        EXPECT_EQ(base, c.base) << c.title;
        EXPECT_LE(base.size() + k_number_and_extension.size(), 255u);
        EXPECT_TRUE(is_valid_utf8(base));
    }
}

TEST(SanitizeFileName, KeepsAtMost120CodePoints) {
    EXPECT_EQ(sanitize_file_name(std::string(130, 'a')), std::string(120, 'a'));

    std::string emoji;
    for (int i = 0; i < 130; ++i) {
        emoji += "\U0001F600";
    }
    // The cap counts code points, so four-byte characters still leave 480 bytes here; the cut to
    // bytes is download_base_name's part.
    const auto cut = sanitize_file_name(emoji);
    EXPECT_EQ(code_point_count(cut), 120u);
    EXPECT_EQ(cut.size(), 480u);

    // A blank and a dot at the end of the kept part go after the cut.
    EXPECT_EQ(sanitize_file_name(std::string(118, 'b') + " .tail"), std::string(118, 'b'));
}

TEST(SanitizeFileName, InvalidBytesBecomeReplacementCharacters) {
    // The literal is split because a hex escape takes in every hex digit that follows, and the b
    // is one.
    EXPECT_EQ(sanitize_file_name("a\xff"
                                 "b"),
              "a\uFFFD"
              "b");
}

} // namespace
} // namespace twk
