#pragma once

#include <string>
#include <string_view>

namespace twk {

// The text of a script or style sheet that the shell puts into the page,
// by its name in injected/ ("bridge.js"). They are built into the program,
// so one that is missing or damaged is a fault of the build: it ends the
// program.
const std::string& injected(std::string_view name);

} // namespace twk
