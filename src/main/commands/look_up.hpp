#pragma once

#include "engine/video_info.hpp"
#include "platform/shell.hpp"
#include "util/app_state.hpp"

#include <string>

namespace twk {

inline constexpr const char* k_not_a_link =
    "That is not a YouTube link. Copy the link of a video, Short or playlist.";
inline constexpr const char* k_empty_playlist = "This playlist is empty, private or doesn't exist.";

// The look_up command's body (runs inside its task).
void look_up_command(const ShellHandle& shell, const AppState& state, const Call& call);

// The answer's video shape.
Json video_answer(const VideoInfo& info);

// The answer for one flat listing's output; an error text when no entry is
// listed.
Result<Json> playlist_answer(std::string_view engine_stdout, std::string_view engine_stderr);

} // namespace twk
