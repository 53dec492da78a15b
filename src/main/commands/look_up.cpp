#include "main/commands/look_up.hpp"

#include "engine/engine_errors.hpp"
#include "engine/engine_manager.hpp"
#include "engine/engine_runner.hpp"
#include "engine/json_fields.hpp"
#include "engine/link.hpp"
#include "engine/video_lookup.hpp"
#include "util/unicode.hpp"

#include <cmath>
#include <limits>

namespace twk {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

bool is_listed(const Json& entry) {
    const std::string* id = json_text(entry, "id");
    const std::string* title = json_text(entry, "title");
    return id && id->size() == 11 && title && *title != "[Private video]" &&
           *title != "[Deleted video]";
}

Json list_item(const Json& entry, const std::string* list_channel) {
    Json item = Json::object();
    item["id"] = *json_text(entry, "id");
    item["title"] = *json_text(entry, "title");
    const auto duration = entry.find("duration");
    item["duration"] = duration != entry.end() ? *duration : Json(nullptr);
    const std::string* channel = json_text(entry, "channel");
    if (!channel) {
        channel = list_channel;
    }
    item["channel"] = channel ? *channel : std::string();
    return item;
}

Result<Json> look_up_list(const std::string& page_url) {
    auto run = run_engine(
        {"-J", "--flat-playlist", "--no-warnings", "--playlist-end", "500", "--", page_url});
    if (!run) {
        return std::move(run).take_error();
    }
    return playlist_answer(run->stdout_bytes, run->stderr_bytes);
}

Result<Json> look_up_one(Shell& shell, const AppState& state, const std::string& id) {
    auto info = look_up_video(id);
    if (info) {
        return video_answer(*info);
    }
    if (!info.error().starts_with("YouTube didn't")) {
        return std::move(info).take_error();
    }
    // Nothing usable and no known cause: most often an engine that YouTube
    // has outgrown, so update it once and ask again.
    (void)ensure_engine(shell, state, true);
    info = look_up_video(id);
    if (!info) {
        return std::move(info).take_error();
    }
    return video_answer(*info);
}

} // namespace

Json video_answer(const VideoInfo& info) {
    Json qualities = Json::array();
    for (const Quality& q : info.qualities) {
        Json option = Json::object();
        option["p"] = q.p;
        option["fps"] = finite_or_null(std::round(q.fps));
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

Result<Json> playlist_answer(std::string_view engine_stdout, std::string_view engine_stderr) {
    Json listing = Json::parse(engine_stdout, nullptr, false);
    if (listing.is_discarded()) {
        listing = nullptr;
    }
    const std::string* list_channel = json_text(listing, "channel");
    Json items = Json::array();
    if (listing.is_object()) {
        if (const auto entries = listing.find("entries");
            entries != listing.end() && entries->is_array()) {
            for (const Json& entry : *entries) {
                if (is_listed(entry)) {
                    items.push_back(list_item(entry, list_channel));
                }
            }
        }
    }
    if (items.empty()) {
        const std::string text = to_valid_utf8(engine_stderr);
        if (trim_white_space(text).empty() || text.find("does not exist") != std::string::npos ||
            text.find("HTTP Error 40") != std::string::npos) {
            return error(k_empty_playlist);
        }
        return error(friendly_error(text));
    }
    const std::string* title = json_text(listing, "title");
    Json answer = Json::object();
    answer["kind"] = "list";
    answer["title"] = title ? *title : std::string("Playlist");
    answer["channel"] = list_channel ? *list_channel : std::string();
    answer["items"] = std::move(items);
    return answer;
}

void look_up_command(const ShellHandle& shell, const AppState& state, const Call& call) {
    auto url = call.arg_string("url");
    if (!url) {
        call.fail(url.error());
        return;
    }
    const LinkTarget target = parse_link(*url);
    if (std::holds_alternative<LinkInvalid>(target)) {
        call.fail(k_not_a_link);
        return;
    }
    if (auto ready = ensure_engine(*shell, state, false); !ready) {
        call.fail(ready.error());
        return;
    }
    Result<Json> answer = std::holds_alternative<LinkVideo>(target)
                              ? look_up_one(*shell, state, std::get<LinkVideo>(target).id)
                              : look_up_list(std::get<LinkList>(target).url);
    call.respond(std::move(answer));
}

} // namespace twk
