#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace twk {

// What the desktop commands need of the operating system. Every method is
// called on the main thread and returns at once; answers that take time
// (a dialog, the clipboard owner, the file manager) come back through the
// callbacks, on the main thread.
class Desktop {
public:
    using TextCallback = std::function<void(std::optional<std::string>)>;

    virtual ~Desktop() = default;

    // The folder dialog, opened at `start` when that names a folder.
    // `done` gets the chosen folder, or nothing when the user cancelled.
    virtual void pick_folder(const std::string& start, TextCallback done) = 0;

    // The clipboard's text (up to its first zero character), or nothing.
    virtual void clipboard_text(TextCallback done) = 0;

    // Opens a file or folder with the desktop's default program for it.
    virtual void open_path(const std::string& path) = 0;

    // Shows `path` selected in the file manager; where no file manager
    // answers, opens `fallback_folder` instead.
    virtual void show_item(const std::string& path, const std::string& fallback_folder) = 0;

    // Hands an address to the desktop's default handler of its scheme.
    virtual void open_url(const std::string& url) = 0;
};

} // namespace twk
