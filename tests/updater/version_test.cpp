/*
 * Checks how version text is split into numbers and how the result compares with 1.0.1. Each table
 * row goes through parse_version and then is_newer_version, so one row pins both steps. A separate
 * test steps a cursor by hand to show where the parts end.
 */
#include "updater/version.hpp"

#include <gtest/gtest.h>

namespace twk {
namespace {

using Parts = std::vector<std::uint64_t>;

struct VersionCase {
    const char* text;
    Parts parts;
    bool newer_than_current;
};

// GoogleTest prints a failing parameter through this; without it the struct would show as raw
// bytes.
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class ParseVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ParseVersion, GivesThePartsAndTheComparisonWith101) {
    const VersionCase& c = GetParam();
    EXPECT_EQ(parse_version(c.text), c.parts);
    EXPECT_EQ(is_newer_version(parse_version(c.text), parse_version("1.0.1")),
              c.newer_than_current);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseVersion,
    ::testing::Values(
        VersionCase{"1.0.1", {1, 0, 1}, false}, VersionCase{"1.0.2", {1, 0, 2}, true},
        VersionCase{"v1.0.2", {1, 0, 2}, true}, VersionCase{"vvv1.0.2", {1, 0, 2}, true},
        VersionCase{"1.0.10", {1, 0, 10}, true}, VersionCase{"1.0.1.0", {1, 0, 1, 0}, true},
        VersionCase{"1.0.1.", {1, 0, 1, 0}, true}, VersionCase{"2", {2}, true},
        VersionCase{"1.0", {1, 0}, false}, VersionCase{"1.0.2-beta", {1, 0, 0}, false},
        VersionCase{"", {0}, false}, VersionCase{"V2.0", {0, 0}, false},
        VersionCase{"v", {0}, false}, VersionCase{"+1.+0.+2", {1, 0, 2}, true},
        VersionCase{"++1", {0}, false}, VersionCase{"-1", {0}, false},
        VersionCase{"1.0. 2", {1, 0, 0}, false}, VersionCase{"..", {0, 0, 0}, false},
        VersionCase{"1.0.18446744073709551615", {1, 0, 18446744073709551615ull}, true},
        VersionCase{"1.0.18446744073709551616", {1, 0, 0}, false},
        VersionCase{"01.00.002", {1, 0, 2}, true}, VersionCase{"1.1/x", {1, 0}, false},
        VersionCase{"1.0.1./x", {1, 0, 1, 0}, true}));

TEST(NextVersionPart, WalksThePartsOnce) {
    VersionCursor cursor{"7.x."};
    EXPECT_EQ(next_version_part(cursor), 7u);
    EXPECT_EQ(next_version_part(cursor), 0u);
    EXPECT_EQ(next_version_part(cursor), 0u) << "the empty part after the last dot";
    // Asked twice, since a spent cursor has to stay at its end.
    EXPECT_EQ(next_version_part(cursor), std::nullopt);
    EXPECT_EQ(next_version_part(cursor), std::nullopt);
}

} // namespace
} // namespace twk
