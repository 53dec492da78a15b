#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace twk {

// A whole number written only with the digits 0 to 9 (a signed T also takes
// a leading "-"), when the whole text is that number and it fits in T.
template <typename T> std::optional<T> parse_digits(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// An optional "+" or "-", then digits, within the signed 64-bit range.
inline std::optional<std::int64_t> parse_signed_digits(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    return parse_digits<std::int64_t>(text);
}

} // namespace twk
