#pragma once

#include "mux/source.hpp"
#include "mux/track.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>

namespace twk::mux {

// "moov" and "moof" boxes are read into memory; anything larger is damage.
inline constexpr std::uint64_t k_max_header_box = 0x4000000;

// Reads the first track of a fragmented MP4 stream: the sample entry, the
// timing and every sample of every fragment, with absolute data offsets.
Result<Track> read_stream_track(ByteSource& source);
Result<Track> read_stream_track(const std::filesystem::path& path);

} // namespace twk::mux
