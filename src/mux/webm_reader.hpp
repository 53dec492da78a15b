#pragma once

#include "mux/source.hpp"
#include "mux/track.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>

namespace twk::mux {

inline constexpr std::uint64_t k_ebml_unknown_size = UINT64_MAX;

enum class VintMode { Id, Size };

struct Vint {
    std::uint64_t value = 0;
    std::uint32_t length = 0;
};

// Reads one byte at a time from a forward-moving position.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual Result<std::uint8_t> read_byte() = 0;
};

// An EBML variable-length integer. IDs keep their length marker, sizes lose it;
// a size with every value bit set comes back as k_ebml_unknown_size.
Result<Vint> read_ebml_vint(ByteStream& in, VintMode mode);

// Reads a VP9 WebM video stream into a track with a "vp09" sample entry.
// `fps` only sets the duration of the last frame.
Result<Track> read_webm_track(ByteSource& source, double fps);
Result<Track> read_webm_track(const std::filesystem::path& path, double fps);

// The last frame's duration in 90 kHz units for a frame rate.
std::uint32_t last_frame_duration(double fps);

// A block time in timestamp-scale units as 90 kHz units.
std::uint64_t webm_time_to_90k(std::uint64_t time, std::uint64_t scale);

} // namespace twk::mux
