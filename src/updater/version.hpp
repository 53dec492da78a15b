#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace twk {

// Walks the "."-separated parts of a version text; a trailing "." leaves
// one last empty part.
struct VersionCursor {
    std::string_view rest;
    bool done = false;
};

// The number of the next part: an optional "+" then decimal digits that fit
// in 64 bits, else 0. Nothing once every part was read.
std::optional<std::uint64_t> next_version_part(VersionCursor& cursor);

// The numbers of a version text after its leading lower-case letters v.
std::vector<std::uint64_t> parse_version(std::string_view text);

// Compared part by part from the first; when one list starts the other,
// the longer one is newer.
bool is_newer_version(const std::vector<std::uint64_t>& candidate,
                      const std::vector<std::uint64_t>& current);

} // namespace twk
