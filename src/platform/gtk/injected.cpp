// The shell's own scripts and styles for the page, embedded from injected/
// at build time: decompressed once, on first use.

#include "platform/gtk/injected.hpp"

#include "platform/assets.hpp"

#include <glib.h>
#include <map>
#include <span>

namespace twk {

// Generated from injected/ at build time.
std::span<const EmbeddedAsset> injected_files();

const std::string& injected(std::string_view name) {
    // Only the main thread asks.
    static std::map<std::string, std::string, std::less<>> texts;
    if (auto it = texts.find(name); it != texts.end()) {
        return it->second;
    }
    const std::string path = "/" + std::string(name);
    const EmbeddedAsset* file = find_asset(injected_files(), path);
    auto text = file != nullptr ? decompress_asset(*file) : Result<std::string>(error("missing"));
    if (!text) {
        g_error("the shell's %s is not in the program", path.c_str());
    }
    return texts.emplace(std::string(name), std::move(*text)).first->second;
}

} // namespace twk
