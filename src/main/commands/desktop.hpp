#pragma once

#include "platform/shell.hpp"
#include "util/app_state.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace twk {

// The desktop commands. On a shell without a desktop they answer null.
void choose_folder_command(const ShellHandle& shell, const AppState& state, const Call& call);
void clipboard_link_command(const ShellHandle& shell, const AppState& state, const Call& call);
void open_path_command(const ShellHandle& shell, const AppState& state, const Call& call);
void open_url_command(const ShellHandle& shell, const AppState& state, const Call& call);

// What open_path does for a path, decided from the file system as it is now.
struct OpenPathPlan {
    enum class Action {
        nothing,   // a text that names no file
        open,      // open `target` with its default program
        show_item, // show `target` in the file manager, else open `fallback`
    };
    Action action = Action::nothing;
    std::string target;
    std::string fallback;
    bool operator==(const OpenPathPlan&) const = default;
};
OpenPathPlan plan_open_path(const std::string& path, bool select, bool play);

// The clipboard text that clipboard_link answers: the part before the first
// zero character, White_Space trimmed, when it is a video or list link.
std::optional<std::string> clipboard_link_text(std::string_view clipboard);

// open_url hands on only texts that begin with exactly "https://".
bool is_openable_url(std::string_view url);

} // namespace twk
