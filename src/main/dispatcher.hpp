#pragma once

#include "platform/shell.hpp"
#include "util/app_state.hpp"

namespace twk {

inline constexpr const char* k_developer = "Tarnwick Labs";
inline constexpr const char* k_site = "https://tarnwick.app";

// Routes one call from the page to its command. Returns false for a name
// that is not a command; the shell then answers "Command NAME not found".
bool dispatch_command(const ShellHandle& shell, const AppState& state, const Call& call);

// The shell's answer to a call that no command handled.
std::string command_not_found(std::string_view name);

// The body of save_settings: applies a patch to the settings.
void apply_settings_patch(Settings& settings, const Json& patch);

} // namespace twk
