#pragma once

#include "util/files.hpp"
#include "util/result.hpp"

#include <string>
#include <string_view>

namespace twk {

// The downloader's short codes. The job runner turns each kind into the
// user's sentence; the texts themselves are what the job's log and tests see.

// The host refused a link that was good before: a fresh look-up may help.
inline Error expired_error() {
    return error(ErrorKind::expired, "expired");
}

// The connection failed beyond every retry.
inline Error network_error() {
    return error(ErrorKind::network, "network");
}

inline constexpr std::string_view k_disk_code = "disk: ";

// The save folder could not be written: "disk: " and the system's text.
inline Error disk_error(std::string_view system_text) {
    return error(ErrorKind::disk, std::string(k_disk_code) + std::string(system_text));
}

inline Error disk_error_from_errno(int err) {
    return disk_error(system_error_text(err));
}

// The system's text that disk_error put behind its code.
inline std::string_view disk_error_detail(std::string_view text) {
    if (text.starts_with(k_disk_code)) {
        text.remove_prefix(k_disk_code.size());
    }
    return text;
}

} // namespace twk
