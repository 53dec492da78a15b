#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace twk {

// Reads a whole file; the error is the system's text.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `content` to `path` + ".tmp", then renames it over `path`, so a
// reader never sees a half-written file. On failure the old file stays.
Status write_file_replacing(const std::filesystem::path& path, std::string_view content);

// A path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string to_valid_utf8_path(const std::filesystem::path& path);

// The system's text for an errno value.
std::string system_error_text(int err);

} // namespace twk
