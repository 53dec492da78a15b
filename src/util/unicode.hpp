#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace twk {

// Decodes one code point at `pos` and advances it. Invalid sequences yield
// U+FFFD and advance by one byte, so callers never loop forever.
char32_t next_code_point(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view text);

// Replaces every invalid sequence by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Builds a new text character by character: `map(out, cp)` appends what a
// character becomes and returns true, or returns false to keep it as it is.
// Invalid sequences reach `map` as U+FFFD and are kept as U+FFFD.
template <typename Map> std::string map_code_points(std::string_view text, Map map) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = next_code_point(text, pos);
        if (map(out, cp)) {
            continue;
        }
        if (cp == 0xFFFD && pos - start != 3) {
            append_utf8(out, 0xFFFD);
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// Trims characters with the White_Space property from both ends.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// Splits at runs of White_Space; no empty words.
std::vector<std::string_view> split_white_space(std::string_view text);

std::size_t code_point_count(std::string_view text);

// Full Unicode lower-casing restricted to the mappings that can turn text
// into or out of ASCII; every other character is left as it is. Comparisons
// in this program are against ASCII texts, so only those mappings matter.
std::string to_lower_for_ascii_match(std::string_view text);
std::string to_upper_for_ascii_match(std::string_view text);

} // namespace twk
