#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace twk {

// The longest file name the system takes, in bytes.
inline constexpr std::size_t k_name_max = 255;

// What a finished download's name may carry after its base: the highest
// number of a taken name and the extension.
inline constexpr std::string_view k_number_and_extension = " (999).mp4";

// Turns a video title into a safe file name: forbidden and control
// characters become blanks, zero-width and direction characters go, white
// space collapses, at most 120 characters, no leading or trailing dots, and
// reserved device names or an empty result get the prefix "video ".
std::string sanitize_file_name(std::string_view title);

// The name of a finished download before its number and extension: the
// sanitised title, cut on a character boundary so that the whole name fits
// in k_name_max bytes, then " [label]".
std::string download_base_name(std::string_view title, std::string_view label);

} // namespace twk
