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

std::mutex g_history_lock;

constexpr int k_max_depth = 127;

// Nesting depth of a JSON text, counting brackets outside strings; the
// parser is run only on texts within the limit.
bool depth_within_limit(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > k_max_depth) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

bool has_file(const Json& element, const std::string& file) {
    if (!element.is_object()) {
        return false;
    }
    auto it = element.find("file");
    return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == file;
}

void remove_file_entries(Json::array_t& list, const std::string& file) {
    std::erase_if(list, [&](const Json& e) { return has_file(e, file); });
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

std::filesystem::path history_path() {
    return data_dir() / "history.json";
}

std::optional<Json::array_t> parse_history(std::string_view content) {
    if (content.size() >= 3 && content.substr(0, 3) == "\xEF\xBB\xBF") {
        return std::nullopt;
    }
    if (!depth_within_limit(content)) {
        return std::nullopt;
    }
    try {
        Json value = parse_json_text(content);
        if (!value.is_array()) {
            return std::nullopt;
        }
        return std::move(value.get_ref<Json::array_t&>());
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

Json::array_t history_load() {
    auto content = read_file(history_path());
    if (!content) {
        return {};
    }
    return parse_history(*content).value_or(Json::array_t{});
}

void history_save(const Json::array_t& entries) {
    const std::string text = Json(entries).dump(-1, ' ', false, Json::error_handler_t::replace);
    (void)write_file_replacing(history_path(), text);
}

void history_add(const std::string& video, const std::string& title, const std::string& channel,
                 const std::string& quality, const std::string& file, std::uint64_t size) {
    std::lock_guard lock(g_history_lock);
    Json::array_t list = history_load();
    remove_file_entries(list, file);
    const double now = std::trunc(corrected_now_secs());
    Json entry = Json::object();
    entry["at"] = now > 0 ? static_cast<std::uint64_t>(now) : 0;
    entry["channel"] = channel;
    entry["file"] = file;
    entry["quality"] = quality;
    entry["size"] = size;
    entry["title"] = title;
    entry["video"] = video;
    list.insert(list.begin(), std::move(entry));
    if (list.size() > k_history_limit) {
        list.resize(k_history_limit);
    }
    history_save(list);
}

Json history_list() {
    std::lock_guard lock(g_history_lock);
    Json::array_t list = history_load();
    Json answer = Json::array();
    for (auto& element : list) {
        if (element.is_null()) {
            answer.push_back(Json{{"exists", false}});
        } else if (element.is_object()) {
            auto it = element.find("file");
            const bool exists = it != element.end() && it->is_string() &&
                                path_exists(it->get_ref<const std::string&>());
            element["exists"] = exists;
            answer.push_back(std::move(element));
        }
    }
    return answer;
}

void history_remove(const std::string& file) {
    std::lock_guard lock(g_history_lock);
    Json::array_t list = history_load();
    remove_file_entries(list, file);
    history_save(list);
}

void history_clear() {
    std::lock_guard lock(g_history_lock);
    history_save({});
}

} // namespace twk
