#pragma once

#include "mux/boxes.hpp"
#include "mux/track.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace twk::mux {

// A run of consecutive samples of one track that lie back to back in "mdat".
struct Chunk {
    std::size_t track = 0; // 0 video, 1 audio
    std::size_t first_sample = 0;
    std::size_t sample_count = 0;
    double start = 0; // decode time of the first sample, in seconds
    std::uint64_t bytes = 0;
};

// The track's length in movie milliseconds (low 32 bits), measured from its
// media time to the end of its latest-shown sample.
std::uint32_t track_duration_ms(const Track& track);

// The whole "moov" box for `tracks` laid out as `chunks` (in output order)
// from `data_offset`, the file position of the first "mdat" payload byte.
// Its length does not depend on `data_offset`.
Bytes build_moov(std::span<const Track> tracks, std::span<const Chunk> chunks,
                 std::uint64_t data_offset, bool use_co64);

} // namespace twk::mux
