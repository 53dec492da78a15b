#pragma once

#include "platform/shell.hpp"
#include "updater/updater.hpp"
#include "util/app_state.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace twk {

// Builds the HTTP client, reads the settings, and makes the engine record,
// the job runner (with the product's addresses and times) and the
// self-updater with `updates` (main's release values). The error is the
// fatal message of a client that cannot be built.
Result<AppState> build_app_state(UpdaterSettings updates);

// The setup hook: runs once on the main thread after the window exists.
void setup(const ShellHandle& shell, const AppState& state);

// TWK_AUTO's height: an optional "+" and decimal digits up to 4294967295.
std::optional<std::uint32_t> parse_auto_height(std::string_view text);

// The window title: product, version and the author's byline.
std::string window_title();

} // namespace twk
