#pragma once

#include "mux/errors.hpp"
#include "util/result.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace twk::mux {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using BoxType = std::array<std::uint8_t, 4>;

// Four-character code from a literal such as "moov"; compared byte for byte.
constexpr BoxType fourcc(const char (&code)[5]) {
    return {static_cast<std::uint8_t>(code[0]), static_cast<std::uint8_t>(code[1]),
            static_cast<std::uint8_t>(code[2]), static_cast<std::uint8_t>(code[3])};
}

// One box of a listing; the payload borrows from the listed range.
struct BoxRef {
    BoxType type;
    ByteSpan payload;
};

// Where a box starts: its type, its whole size and the length of its header.
struct BoxHeader {
    BoxType type;
    std::uint64_t size = 0;
    std::uint64_t header_size = 8;
};

// The header at the start of `head` (8 bytes, or 16 when the size field is 1)
// of a box with `remaining` bytes from its start to the end of its range.
// Nothing when the box does not fit: a 64-bit size cut off, a size below its
// header or beyond what remains. A size of 0 runs to the end of the range.
std::optional<BoxHeader> parse_box_header(ByteSpan head, std::uint64_t remaining);

Result<std::uint32_t> read_u32_be(ByteSpan data, std::uint64_t pos);
Result<std::uint64_t> read_u64_be(ByteSpan data, std::uint64_t pos);

// The boxes that lie back to back from the start of `data`. The listing stops
// quietly at the first box that does not fit, so damage at the end of a range
// only shortens it.
std::vector<BoxRef> list_boxes(ByteSpan data);

// The payload of the box that `path` names, taking the first match at each
// level without backtracking.
std::optional<ByteSpan> find_box_path(ByteSpan data, std::initializer_list<BoxType> path);

Bytes make_box(BoxType type, ByteSpan payload);
Bytes make_full_box(BoxType type, std::uint32_t version_and_flags,
                    std::span<const std::uint32_t> values);
Bytes make_full_box(BoxType type, std::uint32_t version_and_flags,
                    std::initializer_list<std::uint32_t> values);
Bytes concat_bytes(std::initializer_list<ByteSpan> parts);
Bytes concat_boxes(const Bytes& a, const Bytes& b, const Bytes& c);

// Appends big-endian numbers to a byte vector.
void put_u16(Bytes& out, std::uint16_t value);
void put_u32(Bytes& out, std::uint32_t value);
void put_u64(Bytes& out, std::uint64_t value);

} // namespace twk::mux
