#pragma once

#include "engine/video_info.hpp"
#include "util/cancel.hpp"
#include "util/result.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace twk {

// Looks one video up through the engine (up to three runs, 0, 2 and 6 s
// apart) and chooses one quality per height. On success the result is also
// stored in the LookupCache. Raising `cancel` abandons the look-up at once
// (the engine is killed; the error is then k_abandoned).
Result<VideoInfo> look_up_video(const std::string& id, const CancelFlag& cancel = {});

// Reads the engine's JSON answer; nothing when it is unusable, or the
// live-status message in the error.
struct AnswerVerdict {
    std::optional<VideoInfo> info;
    std::optional<std::string> live_message;
};
AnswerVerdict read_engine_answer(const nlohmann::json& answer);

StreamFormat read_format(const nlohmann::json& format);
bool is_mp4a_audio(const nlohmann::json& format);

// The qualities chosen from an answer's "formats", highest first.
std::vector<Quality> choose_qualities(const nlohmann::json& formats);

// Video id to the latest successful look-up of it; never pruned.
class LookupCache {
public:
    static LookupCache& instance();

    // An entry is reused while fewer than this many whole seconds have
    // passed since its look-up.
    static constexpr std::chrono::seconds k_max_age{10800};

    void put(const VideoInfo& info);
    // A copy of the entry when it is younger than k_max_age at `now`.
    std::optional<VideoInfo>
    fresh(const std::string& id,
          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

private:
    std::mutex m_mutex;
    std::map<std::string, VideoInfo> m_entries;
};

} // namespace twk
