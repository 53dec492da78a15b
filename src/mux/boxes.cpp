/*
 * Reads and writes the boxes of ISO media files such as MP4, with big-endian numbers both ways.
 * parse_box_header checks a box against its range; list_boxes walks neighbours with it, and
 * find_box_path goes down by listing one level at a time. The payloads found are views into the
 * caller's bytes, which must outlive them, while the building functions return vectors of their
 * own.
 */
#include "mux/boxes.hpp"

#include "mux/byte_reader.hpp"
#include "util/try.hpp"

#include <algorithm>

namespace twk::mux {

// A pos beyond the end is allowed: ByteReader then has nothing remaining, and the read ends as
// damage.
Result<std::uint32_t> read_u32_be(ByteSpan data, std::uint64_t pos) {
    ByteReader reader(data, pos);
    if (auto value = reader.u32()) {
        return *value;
    }
    return damaged(k_damaged_file);
}

Result<std::uint64_t> read_u64_be(ByteSpan data, std::uint64_t pos) {
    TWK_TRY(const std::uint32_t high, read_u32_be(data, pos));
    // Keeps pos + 4 from wrapping round to the start of the data.
    if (pos > UINT64_MAX - 4) {
        return damaged(k_damaged_file);
    }
    TWK_TRY(const std::uint32_t low, read_u32_be(data, pos + 4));
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

std::optional<BoxHeader> parse_box_header(ByteSpan head, std::uint64_t remaining) {
    ByteReader reader(head);
    const auto size32 = reader.u32();
    const auto type = reader.bytes(4);
    if (!size32 || !type) {
        return std::nullopt;
    }
    BoxHeader header{.type = {(*type)[0], (*type)[1], (*type)[2], (*type)[3]}, .size = *size32};
    // A size field of 1 means that the real size follows the type as 64 bits, which makes the
    // header 16 bytes long.
    if (*size32 == 1) {
        const auto large = reader.u64();
        if (!large) {
            return std::nullopt;
        }
        header.size = *large;
        header.header_size = 16;
    } else if (*size32 == 0) {
        header.size = remaining;
    }
    // The lower bound keeps the payload length in list_boxes from wrapping below zero and makes
    // each step move forward. With 100 bytes remaining, a short header's size of 7 is refused, 8
    // is an empty box, 100 fits and 101 is refused.
    if (header.size < header.header_size || header.size > remaining) {
        return std::nullopt;
    }
    return header;
}

std::vector<BoxRef> list_boxes(ByteSpan data) {
    std::vector<BoxRef> boxes;
    std::uint64_t pos = 0;
    // pos cannot pass the end, since an accepted size is at most what remained, so the subtraction
    // does not wrap.
    while (data.size() - pos >= 8) {
        const std::uint64_t remaining = data.size() - pos;
        const auto header =
            parse_box_header(data.subspan(pos, std::min<std::uint64_t>(remaining, 16)), remaining);
        if (!header) {
            break;
        }
        boxes.push_back({header->type, data.subspan(pos + header->header_size,
                                                    header->size - header->header_size)});
        pos += header->size;
    }
    return boxes;
}

// An empty path gives back data itself. Each payload on the way is listed as boxes from its first
// byte, so a box with fields ahead of its children cannot be passed through.
std::optional<ByteSpan> find_box_path(ByteSpan data, std::initializer_list<BoxType> path) {
    ByteSpan current = data;
    for (const BoxType& type : path) {
        bool found = false;
        for (const BoxRef& box : list_boxes(current)) {
            if (box.type == type) {
                current = box.payload;
                found = true;
                break;
            }
        }
        if (!found) {
            return std::nullopt;
        }
    }
    return current;
}

void put_u16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_u32(Bytes& out, std::uint32_t value) {
    // Highest byte first: 0x01020304 is appended as 1, 2, 3, 4.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void put_u64(Bytes& out, std::uint64_t value) {
    put_u32(out, static_cast<std::uint32_t>(value >> 32));
    put_u32(out, static_cast<std::uint32_t>(value));
}

// The size field counts its own 8 header bytes, so a payload of 4 bytes gives 12. It has 32 bits,
// so the payload must stay below 4 GiB less those 8 bytes.
Bytes make_box(BoxType type, ByteSpan payload) {
    Bytes out;
    out.reserve(payload.size() + 8);
    put_u32(out, static_cast<std::uint32_t>(payload.size() + 8));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The version is the top byte and the flags are the lower 24 bits: 0x01000003 is version 1 with
// flags 3.
Bytes make_full_box(BoxType type, std::uint32_t version_and_flags,
                    std::span<const std::uint32_t> values) {
    Bytes payload;
    payload.reserve(4 + 4 * values.size());
    put_u32(payload, version_and_flags);
    for (std::uint32_t value : values) {
        put_u32(payload, value);
    }
    return make_box(type, payload);
}

Bytes make_full_box(BoxType type, std::uint32_t version_and_flags,
                    std::initializer_list<std::uint32_t> values) {
    // The span borrows the list's array, which lives until this call has returned.
    return make_full_box(type, version_and_flags,
                         std::span<const std::uint32_t>(values.begin(), values.size()));
}

Bytes concat_bytes(std::initializer_list<ByteSpan> parts) {
    std::size_t total = 0;
    for (ByteSpan part : parts) {
        total += part.size();
    }
    Bytes out;
    out.reserve(total);
    for (ByteSpan part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes concat_boxes(const Bytes& a, const Bytes& b, const Bytes& c) {
    return concat_bytes({a, b, c});
}

} // namespace twk::mux
