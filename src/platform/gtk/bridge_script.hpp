#pragma once

namespace twk {

// The name of the script message handler that the bridge posts to.
inline constexpr const char* k_bridge_handler = "tarnwick";

// The DOM event on `window` that carries the program's events into the page.
inline constexpr const char* k_bridge_event = "tarnwick:event";

// The script injected into our own pages before their own scripts run: it
// defines `window.tarnwick` with invoke, listen and window, and the drag
// regions.
extern const char* const k_bridge_script;

} // namespace twk
