#pragma once

#include "util/guarded.hpp"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace twk {

using Json = nlohmann::json;

struct Settings {
    std::string folder;
    std::uint32_t quality = 1080;
    std::uint64_t parallel = 2;
    std::uint64_t connections = 16;
    bool clipboard = true;
    std::string engine_checked;
};

using SharedSettings = std::shared_ptr<Guarded<Settings>>;

Settings default_settings();

// The JSON value form: keys in ascending order.
Json settings_to_json(const Settings& settings);

// The text of settings.json: eight lines in field order, two-blank indent, no
// final line feed.
std::string settings_file_text(const Settings& settings);

// The strict reader of settings.json content; nothing when the content is
// invalid in any way (then every field takes its default).
std::optional<Settings> parse_settings(std::string_view content);

// Reads settings.json from the data folder; any failure gives the defaults.
Settings read_settings_file();

// Writes settings.json in the data folder through a temporary file of its
// own and a rename (write_file_replacing), so a write broken off half-way
// never loses the old file and a reader never sees a part of one. A file
// there that the reader could not use is moved aside first (when that fails,
// nothing is written). Failures are ignored.
void write_settings_file(const Settings& settings);

} // namespace twk
