#pragma once

#include <string>
#include <string_view>

namespace twk {

// Turns a video title into a safe file name: forbidden and control
// characters become blanks, white space collapses, at most 120 characters,
// no trailing dots, and reserved device names or an empty result get the
// prefix "video ".
std::string sanitize_file_name(std::string_view title);

} // namespace twk
