/*
 * Builds file names for downloads from video titles. sanitize_file_name replaces or drops
 * characters, collapses blanks, cuts by characters, trims the ends and last of all deals with
 * reserved or empty names, since the earlier steps can produce those. download_base_name takes
 * that result and cuts it again by bytes, to leave room for the label, a number and the extension.
 */
#include "util/file_names.hpp"

#include "util/unicode.hpp"

#include <algorithm>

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

// Zero-width and direction-changing characters: a name holding them can
// show an extension it does not have ("evil\u202Egpj.exe" reads "evilexe.jpg").
bool is_invisible_control(char32_t cp) {
    return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

// Trailing dots go, and white space after them; a cut may leave some.
std::string_view trim_name_end(std::string_view text) {
    text = trim_white_space_end(text);
    while (!text.empty() && text.back() == '.') {
        text.remove_suffix(1);
    }
    return trim_white_space_end(text);
}

bool is_reserved(std::string_view text) {
    if (text.empty()) {
        return true;
    }
    // Only the text before the first dot counts, in upper or lower case: "con.txt" is reserved,
    // and so is "Com1.a.b", while "comet" has five letters and is not.
    const std::string stem = to_upper_for_ascii_match(text.substr(0, text.find('.')));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") {
        return true;
    }
    return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0);
}

} // namespace

std::string sanitize_file_name(std::string_view title) {
    const std::string mapped = map_code_points(title, [](std::string& out, char32_t cp) {
        if (is_invisible_control(cp)) {
            return true;
        }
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

    // Counts characters, while cut is a byte position; 120 characters of three bytes each make 360
    // bytes.
    std::size_t cut = 0;
    for (std::size_t count = 0; cut < joined.size() && count < 120; ++count) {
        next_code_point(joined, cut);
    }
    std::string_view text(joined.data(), cut);

    text = trim_name_end(trim_white_space(text));
    // A leading dot hides the file, and ".twk-" would get it swept at the
    // next start.
    while (!text.empty() && text.front() == '.') {
        text = trim_white_space(text.substr(1));
    }

    if (is_reserved(text)) {
        std::string prefixed = "video ";
        prefixed.append(text);
        return std::string(trim_white_space_end(prefixed));
    }
    return std::string(text);
}

std::string download_base_name(std::string_view title, std::string_view label) {
    const std::string stem = sanitize_file_name(title);
    const std::string suffix = " [" + std::string(label) + "]";
    // The inner min keeps the unsigned subtraction from wrapping when the label is very long. For
    // "1080p" the suffix has 8 bytes and the reserve 10, which leaves 237.
    const std::size_t budget =
        k_name_max - std::min(k_name_max, suffix.size() + k_number_and_extension.size());
    std::size_t cut = 0;
    for (std::size_t pos = 0; pos < stem.size();) {
        next_code_point(stem, pos);
        if (pos > budget) {
            break;
        }
        cut = pos;
    }
    // Only a shortened stem needs trimming again, as the cut can expose a blank or dot at its end.
    std::string base(cut < stem.size() ? trim_name_end(std::string_view(stem).substr(0, cut))
                                       : std::string_view(stem));
    return base + suffix;
}

} // namespace twk
