#pragma once

#include "engine/look_up.hpp"
#include "platform/shell.hpp"
#include "util/app_state.hpp"

namespace twk {

// The look_up command's body (runs inside its task): reads "url" and answers
// the look-up's video or list shape.
void look_up_command(const ShellHandle& shell, const AppState& state, const Call& call);

// The answer's video shape.
Json video_answer(const VideoInfo& info);

// The answer's list shape.
Json list_answer(const Playlist& list);

} // namespace twk
