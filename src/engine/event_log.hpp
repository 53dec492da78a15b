#pragma once

#include "platform/shell.hpp"

#include <string>

namespace twk {

// Sends a job or engine event to the page, after appending it to the file
// that TWK_LOG names (read afresh on every call) as one line: the corrected
// time with two decimals, a blank and the compact JSON. Never fails.
void emit_and_log(Shell& shell, const Json& event);

// One log line, line feed included.
std::string event_log_line(double corrected_secs, const Json& event);

} // namespace twk
