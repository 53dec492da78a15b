/*
 * Turns the settings into the text of settings.json and back, and loads and saves that file.
 * Reading is all or nothing: parse_settings checks the whole text and fills a copy of the
 * defaults, and one bad field rejects everything. Writing first runs the same parser over the file
 * already there, so that content it rejects is moved aside and not overwritten. The positions in
 * k_fields tie the parts together, since set_field selects the field by that index.
 */
#include "util/settings.hpp"

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

#include <array>
#include <limits>
#include <set>

namespace twk {

namespace {

// The order is part of the format: a position here is the case number in set_field and the
// element's place in the array form. A new field needs a matching case there, and a line in both
// writers.
constexpr std::array<const char*, 6> k_fields = {"folder",      "quality",   "parallel",
                                                 "connections", "clipboard", "engine_checked"};

// Quotes and escapes the text. The replace handler puts U+FFFD for invalid UTF-8, where the
// default handler would throw.
std::string json_string(const std::string& text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `out` is written only on success. The caller passes the largest value its field can hold, so a
// later narrowing cast loses nothing.
bool read_u64(const Json& v, std::uint64_t max, std::uint64_t& out) {
    // A negative number, a fraction or an exponent form is not a field value.
    const auto n = json_unsigned(v);
    if (!n || *n > max) {
        return false;
    }
    out = *n;
    return true;
}

// Sets field `index` from `v`; false when the value has the wrong type.
bool set_field(Settings& s, std::size_t index, const Json& v) {
    std::uint64_t n = 0;
    switch (index) {
    case 0:
        if (!v.is_string()) {
            return false;
        }
        s.folder = v.get<std::string>();
        return true;
    case 1:
        // The limit makes the cast below exact: 4294967296 is refused here, where the cast alone
        // would turn it into 0.
        if (!read_u64(v, std::numeric_limits<std::uint32_t>::max(), n)) {
            return false;
        }
        s.quality = static_cast<std::uint32_t>(n);
        return true;
    case 2:
        if (!read_u64(v, std::numeric_limits<std::uint64_t>::max(), n)) {
            return false;
        }
        s.parallel = n;
        return true;
    case 3:
        if (!read_u64(v, std::numeric_limits<std::uint64_t>::max(), n)) {
            return false;
        }
        s.connections = n;
        return true;
    case 4:
        if (!v.is_boolean()) {
            return false;
        }
        s.clipboard = v.get<bool>();
        return true;
    case 5:
        if (!v.is_string()) {
            return false;
        }
        s.engine_checked = v.get<std::string>();
        return true;
    default:
        return false;
    }
}

std::optional<std::size_t> field_index(const std::string& key) {
    for (std::size_t i = 0; i < k_fields.size(); ++i) {
        if (key == k_fields[i]) {
            return i;
        }
    }
    return std::nullopt;
}

} // namespace

Settings default_settings() {
    Settings s;
    s.folder = to_valid_utf8_path(default_save_folder());
    return s;
}

Json settings_to_json(const Settings& s) {
    Json j = Json::object();
    j["folder"] = s.folder;
    j["quality"] = s.quality;
    j["parallel"] = s.parallel;
    j["connections"] = s.connections;
    j["clipboard"] = s.clipboard;
    j["engine_checked"] = s.engine_checked;
    return j;
}

// Put together by hand because Json sorts its keys, which would lose the field order.
std::string settings_file_text(const Settings& s) {
    std::string out = "{\n";
    out += "  \"folder\": " + json_string(s.folder) + ",\n";
    out += "  \"quality\": " + std::to_string(s.quality) + ",\n";
    out += "  \"parallel\": " + std::to_string(s.parallel) + ",\n";
    out += "  \"connections\": " + std::to_string(s.connections) + ",\n";
    out += std::string("  \"clipboard\": ") + (s.clipboard ? "true" : "false") + ",\n";
    out += "  \"engine_checked\": " + json_string(s.engine_checked) + "\n";
    out += "}";
    return out;
}

// Accepts an object with named fields or an array with fields by position. Fields that are absent
// keep their defaults, and unknown object keys are ignored.
std::optional<Settings> parse_settings(std::string_view content) {
    std::set<std::string> seen;
    // Refuses a known field given twice at the top level, such as {"quality": 720, "quality":
    // 1080}; the built Json value holds one entry per key and could not show the repeat. Unknown
    // keys and keys of nested objects may repeat, as they never reach the insert.
    const JsonKeyWatch no_repeated_field = [&](std::size_t depth, const std::string& key) {
        return depth != 1 || !field_index(key) || seen.insert(key).second;
    };
    auto read = read_json(content, k_stored_json_depth, no_repeated_field);
    // Nesting beyond the limit rejects the whole file, even under a key that would be ignored.
    if (!read || read->too_deep) {
        return std::nullopt;
    }
    const Json& value = read->value;
    Settings s = default_settings();
    if (value.is_object()) {
        for (const auto& [key, v] : value.items()) {
            if (auto index = field_index(key)) {
                if (!set_field(s, *index, v)) {
                    return std::nullopt;
                }
            }
        }
        return s;
    }
    if (value.is_array()) {
        if (value.size() > k_fields.size()) {
            return std::nullopt;
        }
        // ["/v", 720] sets folder and quality and leaves the other four at their defaults. An
        // empty array is valid and gives all defaults.
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!set_field(s, i, value[i])) {
                return std::nullopt;
            }
        }
        return s;
    }
    return std::nullopt;
}

Settings read_settings_file() {
    const StoredFile file = read_stored_file(data_dir() / "settings.json");
    if (file.state != StoredState::read) {
        return default_settings();
    }
    return parse_settings(file.content).value_or(default_settings());
}

void write_settings_file(const Settings& settings) {
    const auto path = data_dir() / "settings.json";
    // A file that the reader could not use is kept for the user, not lost.
    const StoredFile old = read_stored_file(path);
    // Unreadable counts as worth keeping too: its content could not be checked, so it may still
    // matter to the user.
    const bool keep_old = old.state == StoredState::unreadable ||
                          (old.state == StoredState::read && !parse_settings(old.content));
    // The move must come before the write, which replaces whatever stands at the path.
    if (keep_old && !move_aside(path)) {
        return;
    }
    (void)write_file_replacing(path, settings_file_text(settings));
}

} // namespace twk
