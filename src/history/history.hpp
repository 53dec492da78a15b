#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace twk {

using Json = nlohmann::json;

inline constexpr std::size_t k_history_limit = 3000;

std::filesystem::path history_path();

// The elements of history.json, newest first; an unreadable or invalid file
// (not a regular file, larger than 64 MiB, not the JSON below) reads as empty.
Json::array_t history_load();

// Parses history.json content: a JSON array nested at most 127 levels deep.
std::optional<Json::array_t> parse_history(std::string_view content);

// Writes through a temporary file of its own and a rename
// (write_file_replacing); failures are ignored. A history.json that could
// not be read is moved aside first, never replaced.
void history_save(const Json::array_t& entries);

void history_add(const std::string& video, const std::string& title, const std::string& channel,
                 const std::string& quality, const std::string& file, std::uint64_t size);

// The history with "exists" set on each entry. Elements that are neither
// objects nor null stay in the file but are not answered: the page shows
// entries, and such an element is none.
Json history_list();

void history_remove(const std::string& file);

void history_clear();

} // namespace twk
