/*
 * Keeps the list of finished downloads in one JSON file. Each change loads the whole list, edits
 * it in memory and writes it all back, with no copy kept between calls. Adding, listing, removing
 * and clearing hold one lock from load to save, so that none of them overwrites another's change.
 * Whether the old file was unreadable travels from the load to the save, which then moves that
 * file aside first.
 */
#include "history/history.hpp"

#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

#include <cmath>
#include <mutex>
#include <sys/stat.h>

namespace twk {

namespace {

// Not recursive: load and save leave it alone because their callers may already hold it.
std::mutex g_history_lock;

bool has_file(const Json& element, const std::string& file) {
    if (!element.is_object()) {
        return false;
    }
    // The type is tested first, since get_ref throws on a value that is not a string.
    auto it = element.find("file");
    return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == file;
}

void remove_file_entries(Json::array_t& list, const std::string& file) {
    std::erase_if(list, [&](const Json& e) { return has_file(e, file); });
}

// stat follows links, so a link whose target is gone counts as missing.
bool path_exists(const std::string& path) {
    struct stat st {};
    return usable_as_path(path) && ::stat(path.c_str(), &st) == 0;
}

// The list, and whether history.json held something that could not be read
// (which the next write must not destroy).
struct Loaded {
    Json::array_t list;
    bool unreadable = false;
};

Loaded load() {
    StoredFile file = read_stored_file(history_path());
    Loaded loaded;
    if (file.state == StoredState::read) {
        if (auto list = parse_history(file.content)) {
            loaded.list = std::move(*list);
        } else {
            loaded.unreadable = true;
        }
    } else {
        // Any other state, such as no file yet, gives an empty list that the next save may simply
        // write.
        loaded.unreadable = file.state == StoredState::unreadable;
    }
    return loaded;
}

void save(const Json::array_t& entries, bool keep_old) {
    // When the old file cannot be moved aside, nothing is written and the new list is lost, not
    // the old file.
    if (keep_old && !move_aside(history_path())) {
        return;
    }
    // Invalid UTF-8 in a title or path becomes a replacement character; the default handler would
    // throw.
    const std::string text = Json(entries).dump(-1, ' ', false, Json::error_handler_t::replace);
    (void)write_file_replacing(history_path(), text);
}

} // namespace

std::filesystem::path history_path() {
    return data_dir() / "history.json";
}

std::optional<Json::array_t> parse_history(std::string_view content) {
    auto read = read_json(content, k_stored_json_depth);
    if (!read || read->too_deep || !read->value.is_array()) {
        return std::nullopt;
    }
    return std::move(read->value.get_ref<Json::array_t&>());
}

Json::array_t history_load() {
    return load().list;
}

void history_save(const Json::array_t& entries) {
    save(entries, load().unreadable);
}

void history_add(const std::string& video, const std::string& title, const std::string& channel,
                 const std::string& quality, const std::string& file, std::uint64_t size) {
    std::lock_guard lock(g_history_lock);
    auto [list, unreadable] = load();
    // A file has one entry at most: saving to the same path again replaces the older one.
    remove_file_entries(list, file);
    const double now = std::trunc(corrected_now_secs());
    Json entry = Json::object();
    // Converting a negative double to unsigned is undefined, so such a clock gives 0; 1700.9 gives
    // 1700.
    entry["at"] = now > 0 ? static_cast<std::uint64_t>(now) : 0;
    entry["channel"] = channel;
    entry["file"] = file;
    entry["quality"] = quality;
    entry["size"] = size;
    entry["title"] = title;
    entry["video"] = video;
    list.insert(list.begin(), std::move(entry));
    // With 3000 entries stored, the new one makes 3001 and the last, oldest one goes. Without the
    // test, resize would pad a shorter list with nulls.
    if (list.size() > k_history_limit) {
        list.resize(k_history_limit);
    }
    save(list, unreadable);
}

Json history_list() {
    std::lock_guard lock(g_history_lock);
    Json::array_t list = load().list;
    Json answer = Json::array();
    for (auto& element : list) {
        if (element.is_null()) {
            answer.push_back(Json{{"exists", false}});
        } else if (element.is_object()) {
            auto it = element.find("file");
            const bool exists = it != element.end() && it->is_string() &&
                                path_exists(it->get_ref<const std::string&>());
            // Set on the loaded copy only, so it is never written back from here.
            element["exists"] = exists;
            answer.push_back(std::move(element));
        }
    }
    return answer;
}

void history_remove(const std::string& file) {
    std::lock_guard lock(g_history_lock);
    auto [list, unreadable] = load();
    remove_file_entries(list, file);
    save(list, unreadable);
}

void history_clear() {
    std::lock_guard lock(g_history_lock);
    // Only whether the old file was readable matters here; it is replaced.
    save({}, load().unreadable);
}

} // namespace twk
