/*
 * Finds embedded files by path, unpacks their Brotli data and picks a content type from a path's
 * extension. Lookup yields a pointer to a table entry, which decompress_asset expands into a new
 * string; content_type_for works on the path text alone and needs no entry. The functions here
 * keep no state between calls.
 */
#include "platform/assets.hpp"

#include <algorithm>
#include <array>
#include <brotli/decode.h>
#include <utility>

namespace twk {

const EmbeddedAsset* find_asset(std::string_view path) {
    return find_asset(embedded_assets(), path);
}

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
    // The binary search needs the table sorted by path in ascending byte order; an entry out of
    // order may not be found.
    const auto it = std::lower_bound(
        assets.begin(), assets.end(), path,
        [](const EmbeddedAsset& asset, std::string_view key) { return asset.path < key; });
    // lower_bound gives the first path not less than the key, so a missing "b.js" can land on
    // "c.js"; the equality test rejects that.
    if (it == assets.end() || it->path != path) {
        return nullptr;
    }
    return &*it;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
    std::string out(asset.size, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t decoded = out.size();
    // One byte of room beyond the recorded size would hide a longer stream,
    // so the output buffer is exactly the size and the result must fill it.
    const auto status =
        BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                                reinterpret_cast<std::uint8_t*>(out.data()));
    // A stream shorter than the recorded size still decodes successfully, so the count is checked
    // too.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
        return error("damaged page file " + std::string(asset.path));
    }
    return out;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> k_types = {{
        {"css", "text/css"},
        {"gif", "image/gif"},
        {"htm", "text/html"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"js", "text/javascript"},
        {"json", "application/json"},
        {"mjs", "text/javascript"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
        {"webp", "image/webp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
    }};
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: "v1.2/readme" has its dot at 2 and slash
    // at 4, so it has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    std::string extension(path.substr(dot + 1));
    // Only ASCII letters are lowered, whatever the locale, so "PNG" matches "png".
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
    for (const auto& [ext, type] : k_types) {
        if (ext == extension) {
            return type;
        }
    }
    return "application/octet-stream";
}

} // namespace twk
