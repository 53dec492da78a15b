/*
 * Answers a pasted link with one video's details or a list of entries. look_up classifies the text
 * first, so an invalid link is refused without an engine check; then it makes the engine ready and
 * branches on the target. A video goes through look_up_video_with_cause, with at most one forced
 * update and second try. A list goes through run_engine and read_playlist, which judges the run by
 * what it printed and not by its exit status.
 */
#include "engine/look_up.hpp"

#include "engine/engine.hpp"
#include "engine/engine_errors.hpp"
#include "engine/engine_manager.hpp"
#include "engine/engine_runner.hpp"
#include "engine/json_fields.hpp"
#include "engine/link.hpp"
#include "engine/video_lookup.hpp"
#include "util/try.hpp"
#include "util/unicode.hpp"

namespace twk {

namespace {

// Must pass before list_item is called, since that function dereferences id and title unchecked.
// Entries with a placeholder title or an id that is not 11 bytes long are left out.
bool is_listed(const Json& entry) {
    const std::string* id = json_text(entry, "id");
    const std::string* title = json_text(entry, "title");
    return id && id->size() == 11 && title && *title != "[Private video]" &&
           *title != "[Deleted video]";
}

ListItem list_item(const Json& entry, const std::string* list_channel) {
    ListItem item;
    item.id = *json_text(entry, "id");
    item.title = *json_text(entry, "title");
    const auto duration = entry.find("duration");
    // A missing duration becomes JSON null, the same as one the engine gave as null.
    item.duration = duration != entry.end() ? *duration : Json(nullptr);
    const std::string* channel = json_text(entry, "channel");
    if (!channel) {
        channel = list_channel;
    }
    item.channel = channel ? *channel : std::string();
    return item;
}

Result<LookUpResult> look_up_list(const Engine& engine, const std::string& page_url) {
    // The "--" ends the options, so the address after it is taken as a plain argument.
    TWK_TRY(const EngineOutput run, run_engine(engine, {"-J", "--flat-playlist", "--no-warnings",
                                                        "--playlist-end", "500", "--", page_url}));
    TWK_TRY(Playlist list, read_playlist(run.stdout_bytes, run.stderr_bytes));
    return LookUpResult(std::move(list));
}

Result<LookUpResult> look_up_one(Shell& shell, const AppState& state, const std::string& id) {
    VideoLookUp found = look_up_video_with_cause(*state.engine, id);
    if (!found.info && found.cause_unknown) {
        // Nothing usable and no cause named: most often an engine that
        // YouTube has outgrown, so update it once and ask again.
        (void)ensure_engine(shell, state, true);
        // Runs even when the update failed; the second answer replaces the first, its error
        // included.
        found = look_up_video_with_cause(*state.engine, id);
    }
    TWK_TRY(VideoInfo info, std::move(found.info));
    return LookUpResult(std::move(info));
}

} // namespace

Result<LookUpResult> look_up(Shell& shell, const AppState& state, std::string_view text) {
    const LinkTarget target = parse_link(text);
    if (std::holds_alternative<LinkInvalid>(target)) {
        return error(ErrorKind::user, k_not_a_link);
    }
    TWK_CHECK(ensure_engine(shell, state, false));
    if (const auto* video = std::get_if<LinkVideo>(&target)) {
        return look_up_one(shell, state, video->id);
    }
    return look_up_list(*state.engine, std::get<LinkList>(target).url);
}

Result<Playlist> read_playlist(std::string_view engine_stdout, std::string_view engine_stderr) {
    // Unreadable output becomes null, on which the field readers find nothing, so it ends in the
    // empty-list branch below.
    const Json listing = read_engine_json(engine_stdout).value_or(nullptr);
    const std::string* list_channel = json_text(listing, "channel");
    Playlist list;
    if (const Json* entries = json_member(listing, "entries"); entries && entries->is_array()) {
        for (const Json& entry : *entries) {
            if (is_listed(entry)) {
                list.items.push_back(list_item(entry, list_channel));
            }
        }
    }
    // Error output matters only when nothing was listed; a listing with some usable entries
    // succeeds despite messages on stderr.
    if (list.items.empty()) {
        const std::string text = to_valid_utf8(engine_stderr);
        // "HTTP Error 40" is matched as a prefix, so 403 and 404 count as an empty playlist, while
        // 429 goes on to friendly_error.
        if (trim_white_space(text).empty() || text.find("does not exist") != std::string::npos ||
            text.find("HTTP Error 40") != std::string::npos) {
            return error(ErrorKind::engine, k_empty_playlist);
        }
        return error(ErrorKind::engine, friendly_error(text));
    }
    const std::string* title = json_text(listing, "title");
    // The fallback covers a title that is missing or not a string; an empty title is kept.
    list.title = title ? *title : std::string("Playlist");
    list.channel = list_channel ? *list_channel : std::string();
    return list;
}

} // namespace twk
