#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace twk {

// Response headers in arrival order; names as the server sent them.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Seconds since 1970 by the wall clock, with fraction; 0.0 before 1970.
double now_secs();

// Server time minus local time in whole seconds; 0 until learned.
std::int64_t clock_offset();

// now_secs() plus clock_offset(): the time of every stamp the program makes.
double corrected_now_secs();

// Seconds since 1970 (UTC) that an HTTP date header value names, or nothing
// when the value is unusable.
std::optional<std::int64_t> parse_date_header(std::string_view value);

// Learns the offset from the first "date" header; leaves it unchanged when
// there is none or it is unusable.
void update_clock_offset(const HttpHeaders& headers);

// The rule behind update_clock_offset, with the local time given.
void update_clock_offset_at(std::string_view date_value, std::int64_t local_secs);

} // namespace twk
