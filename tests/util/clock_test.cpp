/*
 * Checks the reading of HTTP Date headers and the clock offset worked out from them. The table
 * goes through parse_date_header, which gives seconds since 1970 or nothing. The offset tests feed
 * headers in and read clock_offset() back; that value is kept between calls, so their order
 * matters, and both tests end by bringing it to 0.
 */
#include "util/clock.hpp"

#include <gtest/gtest.h>

namespace twk {
namespace {

constexpr std::int64_t k_rfc_example = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT

struct DateCase {
    const char* value;
    // Optional because 0 and -1 are real times in the table, so neither could stand for a refusal.
    std::optional<std::int64_t> secs;
};

void PrintTo(const DateCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }

class DateHeader : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateHeader, Parses) {
    EXPECT_EQ(parse_date_header(GetParam().value), GetParam().secs) << GetParam().value;
}

// The weekday isn't checked, the zone may be missing, "Ja" passes for January and the non-numeric
// piece in 00:x:00:00 is skipped. The time still needs exactly three numbers, and huge days or
// years give nothing instead of overflowing.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateHeader,
    ::testing::Values(DateCase{"Sun, 06 Nov 1994 08:49:37 GMT", k_rfc_example},
                      DateCase{"Sun, 06 Nov 1994 08:49:37", k_rfc_example},
                      DateCase{"  Sun,\t06  Nov 1994 08:49:37 GMT  ", k_rfc_example},
                      DateCase{"Thu, 01 Jan 1970 00:00:00 GMT", 0},
                      DateCase{"Wed, 31 Dec 1969 23:59:59 GMT", -1},
                      DateCase{"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
                      DateCase{"Fri, 01 Ja 2021 00:00:00 GMT", 1609459200},
                      DateCase{"Fri, 31 Dec 2021 00:00:00 GMT", 1640908800},
                      DateCase{"Sun, +06 Nov 1994 08:49:37 GMT", k_rfc_example},
                      // The day is not checked against its range: 32 Jan is 1 Feb.
                      DateCase{"x, 32 Jan 2021 00:00:00 GMT", 1612137600},
                      DateCase{"x, 1 Jan 2021 00:x:00:00 GMT", 1609459200},
                      DateCase{"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
                      DateCase{"Sun Nov 6 08:49:37 1994", std::nullopt},
                      DateCase{"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
                      DateCase{"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
                      DateCase{"Sun, 06 Nov 1994 08:49:37:01 GMT", std::nullopt},
                      DateCase{"Sun, 06 Nov 1994 08:49:37 G\xC3\x9C", std::nullopt},
                      DateCase{"Sun, 06 Nov 1994 08:49:37 \x01", std::nullopt},
                      DateCase{"Sun, 6x Nov 1994 08:49:37 GMT", std::nullopt},
                      DateCase{"Sun, 06 Nov 99999999999999999 08:49:37 GMT", std::nullopt},
                      DateCase{"Sun, 06 Nov 9223372036854775807 08:49:37 GMT", std::nullopt},
                      DateCase{"Sun, 9223372036854775807 Nov 1994 08:49:37 GMT", std::nullopt},
                      DateCase{"Sun, 06 Nov -9223372036854775808 0:0:0 GMT", std::nullopt}));

TEST(ClockOffset, FollowsTheServerBeyondTwoMinutes) {
    const char* date = "Sun, 06 Nov 1994 08:49:37 GMT";
    // The offset is server time minus local time, kept only from 120 seconds up: a gap of 77
    // counts as 0, while 120 stays 120.
    update_clock_offset_at(date, k_rfc_example - 77);
    EXPECT_EQ(clock_offset(), 0);
    update_clock_offset_at(date, k_rfc_example - 120);
    EXPECT_EQ(clock_offset(), 120);
    update_clock_offset_at(date, k_rfc_example + 300);
    EXPECT_EQ(clock_offset(), -300);
    update_clock_offset_at("garbage", 0);
    EXPECT_EQ(clock_offset(), -300) << "an unusable header leaves the offset alone";
    // A small gap clears an offset set earlier: 119 seconds replaces -300 with 0.
    update_clock_offset_at(date, k_rfc_example + 119);
    EXPECT_EQ(clock_offset(), 0);
}

TEST(ClockOffset, TakesTheFirstDateHeaderByAnyCase) {
    update_clock_offset({{"Content-Type", "text/html"},
                         {"DATE", "Thu, 01 Jan 1970 00:00:00 GMT"},
                         {"date", "Thu, 01 Jan 2037 00:00:00 GMT"}});
    // The 1970 header comes first and gives about minus the current time. Adding that to the local
    // clock leaves only the seconds since the header was read, hence the low limit below.
    EXPECT_LT(clock_offset(), -1'000'000'000) << "the server is decades behind";
    EXPECT_LT(corrected_now_secs(), 1000.0);
    update_clock_offset({{"date", "nonsense"}});
    EXPECT_LT(clock_offset(), -1'000'000'000);
    // Server and local time are both 0 here, which clears the offset for whatever test runs next.
    update_clock_offset_at("Thu, 01 Jan 1970 00:00:00 GMT", 0);
    EXPECT_EQ(clock_offset(), 0);
}

} // namespace
} // namespace twk
