#pragma once

#include "util/files.hpp"
#include "util/result.hpp"

#include <string>
#include <string_view>

namespace twk::mux {

inline constexpr std::string_view k_damaged_file = "damaged file";
inline constexpr std::string_view k_incomplete = "the downloaded stream is incomplete";

// A stream that cannot be read as media: what it lacks or where it breaks.
inline Error damaged(std::string_view text) {
    return error(ErrorKind::damaged, std::string(text));
}

// A failed system call on an input, in the system's words.
inline Error system_error(int errnum) {
    return error(system_error_text(errnum));
}

} // namespace twk::mux
