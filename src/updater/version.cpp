/*
 * Turns version texts into lists of numbers and compares them. parse_version drops the leading v
 * letters and pulls parts through one cursor until it is done; a part that is no number counts as
 * 0, so an empty text gives the single part 0.
 */
#include "updater/version.hpp"

#include "util/decimal.hpp"

#include <algorithm>

namespace twk {

std::optional<std::uint64_t> next_version_part(VersionCursor& cursor) {
    if (cursor.done) {
        return std::nullopt;
    }
    const auto dot = cursor.rest.find('.');
    std::string_view part = cursor.rest.substr(0, dot);
    if (dot == std::string_view::npos) {
        cursor.done = true;
        cursor.rest = {};
    } else {
        cursor.rest.remove_prefix(dot + 1);
    }
    if (!part.empty() && part.front() == '+') {
        part.remove_prefix(1);
    }
    return parse_digits<std::uint64_t>(part).value_or(0);
}

std::vector<std::uint64_t> parse_version(std::string_view text) {
    const auto first = text.find_first_not_of('v');
    text.remove_prefix(first == std::string_view::npos ? text.size() : first);
    VersionCursor cursor{text};
    std::vector<std::uint64_t> parts;
    while (auto part = next_version_part(cursor)) {
        parts.push_back(*part);
    }
    return parts;
}

bool is_newer_version(const std::vector<std::uint64_t>& candidate,
                      const std::vector<std::uint64_t>& current) {
    // Asks whether current sorts before candidate, hence the swapped order: {1, 9} sorts before
    // {1, 10}, and equal lists are not newer.
    return std::lexicographical_compare(current.begin(), current.end(), candidate.begin(),
                                        candidate.end());
}

} // namespace twk
