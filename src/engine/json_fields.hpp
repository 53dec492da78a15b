#pragma once

#include "util/json.hpp"

#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace twk {

// The deepest nesting an engine answer may hold, the outermost value
// included. The engine's answers nest a few levels; text nested deeper
// than this is no answer.
inline constexpr std::size_t k_engine_json_depth = 127;

// The engine's standard output as one JSON value, read once by the
// program's bounded reader (time and memory linear in the text, which the
// runner already caps); nothing when it is not JSON or nests too deeply.
// Text that nests too deeply is refused before the reader walks all of it.
inline std::optional<Json> read_engine_json(std::string_view bytes) {
    if (nests_deeper_than(bytes, k_engine_json_depth)) {
        return std::nullopt;
    }
    auto read = read_json(bytes, k_engine_json_depth);
    if (!read || read->too_deep) {
        return std::nullopt;
    }
    return std::move(read->value);
}

// Readers of one key of an engine answer's object: nothing (or null) when
// the value is not an object, the key is missing, or its value has another
// type.

inline const Json* json_member(const Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

inline const std::string* json_text(const Json& object, const char* key) {
    const Json* value = json_member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Any JSON number, as a float.
inline std::optional<double> json_number(const Json& object, const char* key) {
    const Json* value = json_member(object, key);
    if (!value || !value->is_number()) {
        return std::nullopt;
    }
    return value->get<double>();
}

// A JSON integer that is not negative (a float never is one).
inline std::optional<std::uint64_t> json_unsigned_member(const Json& object, const char* key) {
    const Json* value = json_member(object, key);
    return value ? json_unsigned(*value) : std::nullopt;
}

// A JSON integer that fits a signed 64-bit value.
inline std::optional<std::int64_t> json_signed_member(const Json& object, const char* key) {
    const Json* value = json_member(object, key);
    if (!value || !value->is_number_integer()) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    return value->get<std::int64_t>();
}

} // namespace twk
