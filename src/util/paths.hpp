#pragma once

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace twk {

inline constexpr const char* k_product_name = "Tarnwick";
inline constexpr const char* k_version = "1.0.1";

namespace detail {
// The agent text is made from the name and the version above, so that it
// can never name another version than the program's.
constexpr std::string user_agent_text() {
    return std::string(k_product_name) + "/" + k_version + " (Linux)";
}
constexpr auto user_agent_chars() {
    std::array<char, user_agent_text().size() + 1> out{};
    std::ranges::copy(user_agent_text(), out.begin());
    return out;
}
inline constexpr auto k_user_agent_chars = user_agent_chars();
} // namespace detail

// What the program calls itself to the hosts it asks for itself (the
// engine's releases, its own updates); media hosts see a browser instead.
inline constexpr const char* k_user_agent = detail::k_user_agent_chars.data();

// The per-user data folder (settings.json, history.json): $XDG_CONFIG_HOME,
// else $HOME/.config, else "." (a relative path), joined with "Tarnwick".
// Created on every call; a failure to create it is ignored.
std::filesystem::path data_dir();

// The default save folder: the XDG videos folder, else $HOME/Videos, joined
// with "Tarnwick"; relative ("Videos/Tarnwick") when HOME is unset. Not created.
std::filesystem::path default_save_folder();

// The base of per-user program data ($XDG_DATA_HOME, else $HOME/.local/share),
// or nothing when neither is set.
std::optional<std::filesystem::path> local_data_base();

// A private folder of this user (mode 0700) for temporary files, under
// $XDG_RUNTIME_DIR, $TMPDIR or /tmp. Created on every call.
std::filesystem::path private_temp_dir();

// Reads an environment variable; nothing when unset.
std::optional<std::string> env_var(const char* name);

} // namespace twk
