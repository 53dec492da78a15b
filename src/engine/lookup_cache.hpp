#pragma once

#include "engine/video_info.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace twk {

// Video id to the latest successful look-up of it; never pruned. Written by
// every successful look-up, read by the download jobs.
class LookupCache {
public:
    using Clock = std::chrono::steady_clock;

    // An entry is reused while fewer than this many whole seconds have
    // passed since its look-up.
    static constexpr std::chrono::seconds k_max_age{10800};

    void put(const VideoInfo& info) {
        std::lock_guard guard(m_mutex);
        m_entries.insert_or_assign(info.id, info);
    }

    // A copy of the entry when it is younger than k_max_age at `now`.
    std::optional<VideoInfo> fresh(const std::string& id, Clock::time_point now = Clock::now()) {
        std::lock_guard guard(m_mutex);
        const auto it = m_entries.find(id);
        if (it == m_entries.end()) {
            return std::nullopt;
        }
        const auto age =
            std::chrono::duration_cast<std::chrono::seconds>(now - it->second.looked_up_at);
        if (age >= k_max_age) {
            return std::nullopt;
        }
        return it->second;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, VideoInfo> m_entries;
};

} // namespace twk
