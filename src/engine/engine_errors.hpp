#pragma once

#include <string>
#include <string_view>

namespace twk {

inline constexpr const char* k_engine_default_error =
    "YouTube didn't give this video. Try again in a moment.";

// The engine's error output (already valid UTF-8) as one short user message.
std::string friendly_error(std::string_view engine_error_text);

} // namespace twk
