#include "mux/boxes.hpp"

#include "mux/byte_reader.hpp"

#include <string>

namespace twk::mux {

Result<std::uint32_t> read_u32_be(ByteSpan data, std::uint64_t pos) {
    ByteReader reader(data, pos);
    if (auto value = reader.u32()) {
        return *value;
    }
    return error(std::string(k_damaged_file));
}

Result<std::uint64_t> read_u64_be(ByteSpan data, std::uint64_t pos) {
    auto high = read_u32_be(data, pos);
    if (!high) {
        return std::move(high).take_error();
    }
    if (pos > UINT64_MAX - 4) {
        return error(std::string(k_damaged_file));
    }
    auto low = read_u32_be(data, pos + 4);
    if (!low) {
        return std::move(low).take_error();
    }
    return (static_cast<std::uint64_t>(*high) << 32) | *low;
}

std::vector<BoxRef> list_boxes(ByteSpan data) {
    std::vector<BoxRef> boxes;
    const std::uint64_t n = data.size();
    std::uint64_t pos = 0;
    while (n >= 8 && pos <= n - 8) {
        const std::uint32_t size32 = *read_u32_be(data, pos);
        BoxType type;
        for (std::size_t i = 0; i < 4; ++i) {
            type[i] = data[pos + 4 + i];
        }
        std::uint64_t size = size32;
        std::uint64_t header = 8;
        if (size32 == 1) {
            auto large = read_u64_be(data, pos + 8);
            if (!large) {
                break;
            }
            size = *large;
            header = 16;
        } else if (size32 == 0) {
            size = n - pos;
        }
        if (size < header || size > n - pos) {
            break;
        }
        boxes.push_back({type, data.subspan(pos + header, size - header)});
        pos += size;
    }
    return boxes;
}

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
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void put_u64(Bytes& out, std::uint64_t value) {
    put_u32(out, static_cast<std::uint32_t>(value >> 32));
    put_u32(out, static_cast<std::uint32_t>(value));
}

Bytes make_box(BoxType type, ByteSpan payload) {
    Bytes out;
    out.reserve(payload.size() + 8);
    put_u32(out, static_cast<std::uint32_t>(payload.size() + 8));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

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
    return make_full_box(type, version_and_flags,
                         std::span<const std::uint32_t>(values.begin(), values.size()));
}

Bytes concat_boxes(const Bytes& a, const Bytes& b, const Bytes& c) {
    Bytes out;
    out.reserve(a.size() + b.size() + c.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

} // namespace twk::mux
