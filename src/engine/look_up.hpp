#pragma once

#include "engine/video_info.hpp"
#include "platform/shell.hpp"
#include "util/app_state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace twk {

inline constexpr const char* k_not_a_link =
    "That is not a YouTube link. Copy the link of a video, Short or playlist.";
inline constexpr const char* k_empty_playlist = "This playlist is empty, private or doesn't exist.";

// One listed video of a playlist, channel or handle page.
struct ListItem {
    std::string id;
    std::string title;
    // The engine's value unchanged: an integer, a float, null or anything.
    Json duration;
    // The entry's own channel, else the listing's, else empty.
    std::string channel;
};

// A playlist, channel or handle page as the engine lists it (at most 500).
struct Playlist {
    std::string title;
    std::string channel;
    // Never empty.
    std::vector<ListItem> items;
};

using LookUpResult = std::variant<VideoInfo, Playlist>;

// What a pasted link leads to: classifies the text, makes sure the engine is
// there, then looks the video up (updating the engine once when its answer
// names no cause) or lists the page. The error is a text for the user.
Result<LookUpResult> look_up(Shell& shell, const AppState& state, std::string_view text);

// One flat listing's output read; the error when it lists no video.
Result<Playlist> read_playlist(std::string_view engine_stdout, std::string_view engine_stderr);

} // namespace twk
