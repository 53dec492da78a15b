#pragma once

#include "mux/joiner.hpp"

#include <cstdlib>
#include <vector>

namespace twk::mux::fuzz {

// A violated invariant aborts, which libFuzzer records as a crash.
inline void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// A track that a reader accepted must plan and build like any other.
inline void check_track(const Track& track) {
    require(track.timescale >= 1);
    require(track.media_time >= 0);
    require(!track.samples.empty());
    const std::vector<Track> tracks = {track};
    const auto chunks = plan_chunks(tracks);
    std::size_t covered = 0;
    for (const Chunk& chunk : chunks) {
        covered += chunk.sample_count;
    }
    require(covered == track.samples.size());
    auto layout = plan_layout(tracks, chunks);
    require(layout.ok());
    require(layout->moov.size() == build_moov(tracks, chunks, 0, layout->big).size());
}

} // namespace twk::mux::fuzz
