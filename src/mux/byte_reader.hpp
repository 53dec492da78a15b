#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace twk::mux {

// Sequential big-endian reads over borrowed bytes. Every read is checked
// against the end of the range and leaves the position unchanged when it
// fails, so a caller can report the damage and still trust its state.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> data, std::uint64_t pos = 0)
        : m_data(data), m_pos(pos) {}

    std::uint64_t position() const { return m_pos; }
    std::uint64_t size() const { return m_data.size(); }
    std::uint64_t remaining() const { return m_pos >= m_data.size() ? 0 : m_data.size() - m_pos; }
    bool has(std::uint64_t count) const { return count <= remaining(); }

    std::optional<std::uint8_t> u8() { return read_be<std::uint8_t>(); }
    std::optional<std::uint16_t> u16() { return read_be<std::uint16_t>(); }
    std::optional<std::uint32_t> u32() { return read_be<std::uint32_t>(); }
    std::optional<std::uint64_t> u64() { return read_be<std::uint64_t>(); }

    std::optional<std::span<const std::uint8_t>> bytes(std::uint64_t count) {
        if (!has(count)) {
            return std::nullopt;
        }
        auto out = m_data.subspan(static_cast<std::size_t>(m_pos), static_cast<std::size_t>(count));
        m_pos += count;
        return out;
    }

    bool skip(std::uint64_t count) {
        if (!has(count)) {
            return false;
        }
        m_pos += count;
        return true;
    }

private:
    template <typename T> std::optional<T> read_be() {
        if (!has(sizeof(T))) {
            return std::nullopt;
        }
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            value = static_cast<T>((static_cast<std::uint64_t>(value) << 8) |
                                   m_data[static_cast<std::size_t>(m_pos) + i]);
        }
        m_pos += sizeof(T);
        return value;
    }

    std::span<const std::uint8_t> m_data;
    std::uint64_t m_pos;
};

} // namespace twk::mux
