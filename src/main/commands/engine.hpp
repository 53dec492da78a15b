#pragma once

#include "platform/shell.hpp"
#include "util/app_state.hpp"

namespace twk {

// The repair_engine command's body (runs inside its task).
void repair_engine_command(const ShellHandle& shell, const AppState& state, const Call& call);

} // namespace twk
