/*
 * Decodes and encodes UTF-8 by hand and builds checking, trimming, splitting, counting and case
 * mapping on top. The scans move through the text with next_code_point, which always advances by
 * at least one byte, so their loops end on malformed input too. A malformed byte comes out as
 * U+FFFD, which is not white space, so trimming and splitting treat it as part of a word. The
 * trimming and splitting functions return views into the caller's text, which must outlive them.
 */
#include "util/unicode.hpp"

namespace twk {

// Decodes the code point at `pos`, which must be less than text.size(), and moves `pos` past it.
// Malformed input yields U+FFFD and moves one byte only, so a valid character right after a broken
// sequence is still found. For E2 82 AC the lead byte gives 2, the next makes it 0x82 and the last
// 0x20AC.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead byte ranges leave out 80 to BF, which only continue a sequence, C0 and C1, which
    // could only start overlong forms, and F5 upward, which would pass U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++pos;
        return 0xFFFD;
    }
    // The sequence is cut off by the end of the text; checking here keeps the loop below within
    // bounds.
    if (pos + len > text.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 AF is an overlong 0x2F, ED A0 80 is the
    // surrogate 0xD800, and F4 90 80 80 would be 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return cp;
}

// Writes the shortest form, six bits to each continuation byte: 0xE9 becomes C3 A9. The value is
// not checked, so the caller must not pass a surrogate or a number above 0x10FFFF.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// True when the sequence at `pos` is a well-formed encoding (an encoded
// U+FFFD in the input is itself valid).
bool valid_at(std::string_view text, std::size_t pos, std::size_t& next) {
    std::size_t p = pos;
    const char32_t cp = next_code_point(text, p);
    next = p;
    // The step tells the two cases apart: a malformed byte moves by 1, while a real U+FFFD (EF BF
    // BD) moves by 3.
    return cp != 0xFFFD || p - pos == 3;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = 0;
        if (!valid_at(text, pos, next)) {
            return false;
        }
        pos = next;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    // The callback returns false to say it wrote no replacement, so each code point is left to
    // map_code_points itself.
    return map_code_points(text, [](std::string&, char32_t) { return false; });
}

bool is_white_space(char32_t cp) {
    switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Scans forward, as next_code_point cannot step back, and notes the end of the last code point
// that is not white space. In "a b " that end goes from 1 to 3, giving "a b"; text of white space
// alone leaves it at 0 and gives an empty view.
std::string_view trim_white_space_end(std::string_view text) {
    std::size_t pos = 0;
    std::size_t end = 0;
    while (pos < text.size()) {
        const char32_t cp = next_code_point(text, pos);
        if (!is_white_space(cp)) {
            end = pos;
        }
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Decoding moves `next`, so `pos` still stands at the first character to keep when the
        // loop breaks.
        std::size_t next = pos;
        if (!is_white_space(next_code_point(text, next))) {
            break;
        }
        pos = next;
    }
    return trim_white_space_end(text.substr(pos));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    // npos means that no word is open, so a run of white space yields no empty words. For " ab c"
    // a word opens at 1, closes at 3 as "ab", and "c" is added after the loop.
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        const std::size_t here = pos;
        const char32_t cp = next_code_point(text, pos);
        if (is_white_space(cp)) {
            if (start != std::string_view::npos) {
                words.push_back(text.substr(start, here - start));
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = here;
        }
    }
    if (start != std::string_view::npos) {
        words.push_back(text.substr(start));
    }
    return words;
}

// Each malformed byte counts as one, because the decoder steps over it alone.
std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        next_code_point(text, pos);
        ++count;
    }
    return count;
}

// Lowers A to Z and the two other code points below, whose lower case contains an ASCII letter;
// other letters keep their case. The length can change (the Kelvin sign goes from three bytes to
// one), so offsets in the result do not fit `text`.
std::string to_lower_for_ascii_match(std::string_view text) {
    return map_code_points(text, [](std::string& out, char32_t cp) {
        if (cp >= 'A' && cp <= 'Z') {
            out += static_cast<char>(cp + 32);
            return true;
        }
        switch (cp) {
        case 0x212A: // KELVIN SIGN
            out += 'k';
            return true;
        case 0x0130: // LATIN CAPITAL LETTER I WITH DOT ABOVE
            out += "i\u0307";
            return true;
        default:
            return false;
        }
    });
}

// The counterpart for upper case: besides a to z it maps the code points below, whose upper case
// contains an ASCII letter. One may become several, as U+00DF turns into "SS", so here too offsets
// do not carry over.
std::string to_upper_for_ascii_match(std::string_view text) {
    return map_code_points(text, [](std::string& out, char32_t cp) {
        if (cp >= 'a' && cp <= 'z') {
            out += static_cast<char>(cp - 32);
            return true;
        }
        const char* mapped = nullptr;
        switch (cp) {
        case 0x0131:
            mapped = "I";
            break;
        case 0x017F:
            mapped = "S";
            break;
        case 0x00DF:
            mapped = "SS";
            break;
        case 0x0149:
            mapped = "\u02BCN";
            break;
        case 0x01F0:
            mapped = "J\u030C";
            break;
        case 0x1E96:
            mapped = "H\u0331";
            break;
        case 0x1E97:
            mapped = "T\u0308";
            break;
        case 0x1E98:
            mapped = "W\u030A";
            break;
        case 0x1E99:
            mapped = "Y\u030A";
            break;
        case 0x1E9A:
            mapped = "A\u02BE";
            break;
        case 0xFB00:
            mapped = "FF";
            break;
        case 0xFB01:
            mapped = "FI";
            break;
        case 0xFB02:
            mapped = "FL";
            break;
        case 0xFB03:
            mapped = "FFI";
            break;
        case 0xFB04:
            mapped = "FFL";
            break;
        case 0xFB05:
            mapped = "ST";
            break;
        case 0xFB06:
            mapped = "ST";
            break;
        default:
            return false;
        }
        out += mapped;
        return true;
    });
}

} // namespace twk
