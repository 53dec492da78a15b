#pragma once

#include "mux/boxes.hpp"

#include <cstdint>
#include <vector>

namespace twk::mux {

// One video frame or audio frame; its data stay in the source file.
struct Sample {
    std::uint64_t offset = 0; // absolute position of the data in the track's source file
    std::uint32_t size = 0;
    std::uint32_t duration = 0;  // decode duration in track units
    std::int32_t cts_offset = 0; // composition time minus decode time
    bool sync = false;
};

// One media track read from a stream file, ready to be joined.
struct Track {
    Bytes entry;                 // a whole sample entry box, as it stands inside "stsd"
    std::vector<Sample> samples; // decode order
    std::int64_t media_time = 0; // start of presentation, never negative
    std::uint32_t timescale = 1; // never 0
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool is_video = false;
};

} // namespace twk::mux
