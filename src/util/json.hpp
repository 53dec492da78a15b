#pragma once

#include "util/result.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The members leading to a place in a JSON value, outermost first: an
// object's key, or nothing for an array's element.
using JsonPath = std::vector<std::optional<std::string>>;

struct BoundedJson {
    Json value;
    // Where the first value nested deeper than the limit stands. Such values
    // are read over without being built, and are null in `value`.
    std::optional<JsonPath> too_deep;
};

// Sees every object key with its object's nesting level (1 for the
// outermost value); false makes the text invalid.
using JsonKeyWatch = std::function<bool(std::size_t depth, const std::string& key)>;

// Reads one JSON text strictly (RFC 8259: no comments, only white space
// around the one value, no byte-order mark), with "-0" read as the float
// -0.0. A zero byte anywhere makes the text invalid (the lexer would take it
// for the end).
// Time and memory grow linearly with the text; containers nested deeper
// than `max_depth` levels are never built. The error is the reader's text.
Result<BoundedJson> read_json(std::string_view text, std::size_t max_depth,
                              const JsonKeyWatch& watch = {});

// Whether the brackets and braces of `text`, outside its strings, open more
// than `max_depth` levels at some point. One pass that stops at the first
// level too many, so a text of nothing but "[" costs only that far; the text
// need not be valid JSON.
bool nests_deeper_than(std::string_view text, std::size_t max_depth);

// Reads JSON text as read_json does, without a depth limit; throws
// Json::exception on invalid text.
Json parse_json_text(std::string_view text);

} // namespace twk
