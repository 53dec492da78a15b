#pragma once

#include "platform/shell.hpp"
#include "util/app_state.hpp"
#include "util/cancel.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace twk {

inline constexpr const char* k_engine_fetch_failed =
    "Could not get the download engine. Check your internet connection and try again.";

// Makes sure the engine is present (fetching it from the engine's sources)
// and, at most once a day (or always when `force` is set), lets it update
// itself. Sends "engine" events. Calls are served one at a time in the order
// they asked; a caller whose `cancel` is raised while it waits leaves the
// queue (the error is then the cancelled one). A failed fetch is the kind
// engine.
Status ensure_engine(Shell& shell, const AppState& state, bool force,
                     const CancelFlag& cancel = {});

// The current day number (whole days since 1970 on the corrected clock).
std::string today_string();
std::string day_string(double corrected_secs);

// Stamps engine_checked with today and writes settings.json.
void mark_engine_checked(const SharedSettings& settings);

// The start-up engine check: one unforced ensure_engine on the runtime.
void spawn_engine_check(const ShellHandle& shell, const AppState& state);

// The lower-case hex digest that a "SHA2-256SUMS" text gives for `name`.
std::optional<std::string> digest_for(std::string_view sums, std::string_view name);

} // namespace twk
