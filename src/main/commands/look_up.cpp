/*
 * Looks up the call's url and turns the result into the Json that the page gets. look_up_answer
 * picks the video or the list shape by the alternative that the result holds, and "kind" tells the
 * page which one came. An error from the argument or the look-up skips both shapes and goes to
 * respond as it is.
 */
#include "main/commands/look_up.hpp"

#include "util/json.hpp"
#include "util/try.hpp"

#include <cmath>
#include <limits>

namespace twk {

namespace {

// Compares with max - a, which cannot wrap. With a = max - 1, b = 1 gives max and b = 2 also stays
// at max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

Result<Json> look_up_answer(Shell& shell, const AppState& state, const Call& call) {
    TWK_TRY(const std::string url, call.arg_string("url"));
    TWK_TRY(const LookUpResult found, look_up(shell, state, url));
    if (const auto* video = std::get_if<VideoInfo>(&found)) {
        return video_answer(*video);
    }
    return list_answer(std::get<Playlist>(found));
}

} // namespace

Json video_answer(const VideoInfo& info) {
    Json qualities = Json::array();
    for (const Quality& q : info.qualities) {
        Json option = Json::object();
        option["p"] = q.p;
        // Rounded to a whole rate, so 29.97 is sent as 30.
        option["fps"] = finite_or_null(std::round(q.fps));
        // A quality without an audio part counts the video bytes alone.
        option["size"] = saturating_add(q.video.size, q.audio ? q.audio->size : 0);
        qualities.push_back(std::move(option));
    }
    Json answer = Json::object();
    answer["kind"] = "video";
    answer["id"] = info.id;
    answer["title"] = info.title;
    answer["channel"] = info.channel;
    answer["duration"] = finite_or_null(info.duration);
    answer["qualities"] = std::move(qualities);
    return answer;
}

Json list_answer(const Playlist& list) {
    Json items = Json::array();
    for (const ListItem& entry : list.items) {
        Json item = Json::object();
        item["id"] = entry.id;
        item["title"] = entry.title;
        item["duration"] = entry.duration;
        item["channel"] = entry.channel;
        items.push_back(std::move(item));
    }
    Json answer = Json::object();
    answer["kind"] = "list";
    answer["title"] = list.title;
    answer["channel"] = list.channel;
    answer["items"] = std::move(items);
    return answer;
}

void look_up_command(const ShellHandle& shell, const AppState& state, const Call& call) {
    call.respond(look_up_answer(*shell, state, call));
}

} // namespace twk
