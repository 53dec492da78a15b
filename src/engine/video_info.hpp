#pragma once

#include "fetch/stream_format.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace twk {

// One offered picture height of a video.
struct Quality {
    StreamFormat video;
    std::optional<StreamFormat> audio;
    double fps = 30.0;
    std::uint32_t p = 0;
};

// The result of one successful look-up.
struct VideoInfo {
    std::string id;
    std::string title;
    std::string channel;
    // Never empty; highest first; one entry per height.
    std::vector<Quality> qualities;
    std::chrono::steady_clock::time_point looked_up_at;
    double duration = 0.0;
};

} // namespace twk
