#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace twk {

using Json = nlohmann::json;

// A JSON integer written without fraction or exponent that is not negative.
// Parsed text keeps such numbers unsigned, but values built in code may hold
// them signed; both count.
inline std::optional<std::uint64_t> json_unsigned(const Json& v) {
    if (v.is_number_unsigned()) {
        return v.get<std::uint64_t>();
    }
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    return std::nullopt;
}

} // namespace twk
