#pragma once

#include <string>
#include <string_view>

namespace twk {

inline constexpr const char* k_engine_default_error =
    "YouTube didn't give this video. Try again in a moment.";

// What the engine's error output says: the user's sentence, and what it
// means for the next step.
struct EngineComplaint {
    std::string message;
    // A passing trouble (a rate limit, the network, or no cause named):
    // another run may do better.
    bool passing = false;
    // The engine named a known cause. When it named none, an engine that
    // YouTube has outgrown is the likely one.
    bool cause_known = true;
};

// The engine's error output (already valid UTF-8) read by the table of
// known phrases, first match first.
EngineComplaint read_complaint(std::string_view engine_error_text);

// Its sentence alone.
inline std::string friendly_error(std::string_view engine_error_text) {
    return read_complaint(engine_error_text).message;
}

} // namespace twk
