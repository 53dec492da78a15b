#pragma once

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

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

// A number for an answer or an event: null when it is not finite, which
// JSON cannot hold.
inline Json finite_or_null(double value) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// For a parser callback: nlohmann reads "-0" as the integer 0, but the
// program's JSON reader takes it as the float -0.0, which is no whole number
// (and so neither a valid count nor a valid height). Only "-0" gives a signed
// zero when text is parsed; "0" is unsigned.
inline void read_negative_zero_as_float(Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::value && parsed.is_number_integer() &&
        !parsed.is_number_unsigned() && parsed.get<std::int64_t>() == 0) {
        parsed = -0.0;
    }
}

// Parses JSON text strictly (no comments), with "-0" read as above; throws
// Json::exception on invalid text.
inline Json parse_json_text(std::string_view text) {
    return Json::parse(
        text.begin(), text.end(),
        [](int, Json::parse_event_t event, Json& parsed) {
            read_negative_zero_as_float(event, parsed);
            return true;
        },
        true, false);
}

} // namespace twk
