#pragma once

#include "engine/video_info.hpp"
#include "util/cancel.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace twk {

class Engine;

// A look-up's result, and for a failure whether the engine named its cause.
struct VideoLookUp {
    Result<VideoInfo> info;
    // Nothing usable and no cause named: an engine update may help.
    bool cause_unknown = false;
};

// Looks one video up through the engine (up to three runs, 0, 2 and 6 s
// apart) and chooses one quality per height. On success the result is also
// stored in the engine's look-up cache. Raising `cancel` abandons the
// look-up at once (the engine is killed; the error is then the cancelled
// one).
VideoLookUp look_up_video_with_cause(Engine& engine, const std::string& id,
                                     const CancelFlag& cancel = {});

inline Result<VideoInfo> look_up_video(Engine& engine, const std::string& id,
                                       const CancelFlag& cancel = {}) {
    return look_up_video_with_cause(engine, id, cancel).info;
}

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

} // namespace twk
