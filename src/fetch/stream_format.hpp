#pragma once

#include <cstdint>
#include <string>

namespace twk {

// One chosen engine format: as much of it as a download needs.
struct StreamFormat {
    std::string format_id;
    std::string url;
    std::uint64_t size = 0;
    bool is_webm = false;
};

} // namespace twk
