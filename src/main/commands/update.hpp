#pragma once

#include "platform/shell.hpp"
#include "util/app_state.hpp"

namespace twk {

// check_update: starts an update check and answers {current, ready, state}
// when it ends; never an error. The command holds no thread of its own
// while the check runs or waits for a running one.
void check_update_command(const ShellHandle& shell, const AppState& state, const Call& call);

// install_update: starts the ready installer and ends the program, or
// answers why it could not.
void install_update_command(const ShellHandle& shell, const AppState& state, const Call& call);

// get_state's "update_ready": the ready update's version, or null.
Json update_ready_value(const AppState& state);

} // namespace twk
