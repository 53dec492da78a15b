#include "util/file_names.hpp"

#include "util/unicode.hpp"

namespace twk {

namespace {

bool is_forbidden(char32_t cp) {
    switch (cp) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
        return true;
    default:
        return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    }
}

bool is_reserved(std::string_view text) {
    if (text.empty()) {
        return true;
    }
    const std::string stem = to_upper_for_ascii_match(text.substr(0, text.find('.')));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") {
        return true;
    }
    return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0);
}

} // namespace

std::string sanitize_file_name(std::string_view title) {
    const std::string mapped = map_code_points(title, [](std::string& out, char32_t cp) {
        if (!is_forbidden(cp)) {
            return false;
        }
        out += ' ';
        return true;
    });

    std::string joined;
    for (auto word : split_white_space(mapped)) {
        if (!joined.empty()) {
            joined += ' ';
        }
        joined.append(word);
    }

    std::size_t cut = 0;
    for (std::size_t count = 0; cut < joined.size() && count < 120; ++count) {
        next_code_point(joined, cut);
    }
    std::string_view text(joined.data(), cut);

    text = trim_white_space(text);
    while (!text.empty() && text.back() == '.') {
        text.remove_suffix(1);
    }
    text = trim_white_space(text);

    if (is_reserved(text)) {
        std::string prefixed = "video ";
        prefixed.append(text);
        return std::string(trim_white_space_end(prefixed));
    }
    return std::string(text);
}

} // namespace twk
