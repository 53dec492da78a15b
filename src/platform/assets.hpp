#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace twk {

// One page file carried inside the program, Brotli-compressed at build time.
struct EmbeddedAsset {
    std::string_view path; // "/index.html"
    std::span<const std::uint8_t> compressed;
    std::size_t size; // of the file itself
};

// Every file of ui/, sorted by path (generated at build time).
std::span<const EmbeddedAsset> embedded_assets();

// The asset at `path` (with its leading "/"), or nullptr.
const EmbeddedAsset* find_asset(std::string_view path);
// The same in another table sorted by path.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// The file's bytes; an error when the compressed data does not decode to
// exactly the recorded size.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// The content type that a path's extension names (case-insensitive);
// "application/octet-stream" for any other.
std::string_view content_type_for(std::string_view path);

} // namespace twk
