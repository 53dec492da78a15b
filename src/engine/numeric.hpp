#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace twk {

// Float to integer conversions that saturate instead of overflowing: the
// fraction is dropped, NaN gives 0, and values out of range give the nearest
// end of the range.

inline std::int64_t saturating_i64(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value < -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

inline std::uint64_t saturating_u64(double value) {
    if (std::isnan(value) || value <= 0.0) {
        return 0;
    }
    if (value >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(value);
}

} // namespace twk
