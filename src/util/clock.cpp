/*
 * Keeps the program's time in step with a server's. A response's date header is parsed to seconds
 * since 1970, its distance from the local clock goes into one process-wide atomic, and
 * corrected_now_secs adds that distance to the local time. Until a usable header arrives the
 * offset is 0, and an unusable one leaves the last offset standing.
 */
#include "util/clock.hpp"

#include "util/decimal.hpp"
#include "util/unicode.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <strings.h>

namespace twk {

namespace {

std::atomic<std::int64_t> g_clock_offset{0};

constexpr std::string_view k_months = "JanFebMarAprMayJunJulAugSepOctNovDec";

// Rounds towards minus infinity, where / rounds towards zero: -1 by 400 gives -1, not 0. Years
// before 0 need this to land in the right 400-year era.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

// The flag is never reset, and an overflowing step still yields a wrapped value, so a whole chain
// can run and be tested once at its end.
struct Checked {
    bool overflow = false;
    std::int64_t mul(std::int64_t a, std::int64_t b) {
        std::int64_t r = 0;
        overflow |= __builtin_mul_overflow(a, b, &r);
        return r;
    }
    std::int64_t add(std::int64_t a, std::int64_t b) {
        std::int64_t r = 0;
        overflow |= __builtin_add_overflow(a, b, &r);
        return r;
    }
    std::int64_t sub(std::int64_t a, std::int64_t b) {
        std::int64_t r = 0;
        overflow |= __builtin_sub_overflow(a, b, &r);
        return r;
    }
};

} // namespace

double now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const double secs = std::chrono::duration<double>(since).count();
    return secs < 0 ? 0.0 : secs;
}

std::int64_t clock_offset() {
    return g_clock_offset.load(std::memory_order_relaxed);
}

double corrected_now_secs() {
    return now_secs() + static_cast<double>(clock_offset());
}

std::optional<std::int64_t> parse_date_header(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) {
            return std::nullopt;
        }
    }
    const auto words = split_white_space(value);
    if (words.size() < 5) {
        return std::nullopt;
    }
    const auto day = parse_signed_digits(words[1]);
    const auto year = parse_signed_digits(words[3]);
    if (!day || !year) {
        return std::nullopt;
    }
    const auto month_pos = k_months.find(words[2]);
    if (words[2].empty() || month_pos == std::string_view::npos) {
        return std::nullopt;
    }
    const auto month = static_cast<std::int64_t>(month_pos / 3);

    std::vector<std::int64_t> time;
    std::string_view rest = words[4];
    for (;;) {
        // Pieces that are no number are left out, so "12:xx:30" yields two and fails the count
        // below.
        const auto colon = rest.find(':');
        if (auto n = parse_signed_digits(rest.substr(0, colon))) {
            time.push_back(*n);
        }
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    if (time.size() != 3) {
        return std::nullopt;
    }

    // Days from civil date on the proleptic Gregorian calendar, with every
    // step checked so that absurd numbers make the header unusable.
    Checked c;
    // The year is taken to start in March, so that the leap day comes last: January and February
    // count to the year before, as months 10 and 11.
    const std::int64_t y = month <= 1 ? c.sub(*year, 1) : *year;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = c.sub(y, c.mul(400, era));
    const std::int64_t mp = month >= 2 ? month - 2 : month + 10;
    std::int64_t doe = c.mul(365, yoe);
    doe = c.add(doe, floor_div(yoe, 4));
    doe = c.sub(doe, floor_div(yoe, 100));
    doe = c.add(doe, floor_div(153 * mp + 2, 5));
    doe = c.add(doe, c.sub(*day, 1));
    std::int64_t days = c.add(c.mul(146097, era), doe);
    // For 1 January 1970, y is 1969, era 4, yoe 369 and doe 135080; 584388 + 135080 - 719468 gives
    // day 0.
    days = c.sub(days, 719468);
    std::int64_t secs = c.mul(86400, days);
    secs = c.add(secs, c.mul(3600, time[0]));
    secs = c.add(secs, c.mul(60, time[1]));
    secs = c.add(secs, time[2]);
    if (c.overflow) {
        return std::nullopt;
    }
    return secs;
}

void update_clock_offset_at(std::string_view date_value, std::int64_t local_secs) {
    const auto server = parse_date_header(date_value);
    if (!server) {
        return;
    }
    std::int64_t diff = 0;
    if (__builtin_sub_overflow(*server, local_secs, &diff)) {
        return;
    }
    // Less than two minutes either way counts as no difference and also clears an earlier offset:
    // 119 stores 0, 120 stores 120.
    const bool close = diff > -120 && diff < 120;
    g_clock_offset.store(close ? 0 : diff, std::memory_order_relaxed);
}

void update_clock_offset(const HttpHeaders& headers) {
    for (const auto& [name, value] : headers) {
        if (::strcasecmp(name.c_str(), "date") == 0) {
            update_clock_offset_at(value, static_cast<std::int64_t>(std::trunc(now_secs())));
            return;
        }
    }
}

} // namespace twk
