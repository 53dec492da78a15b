#pragma once

#include "platform/shell.hpp"
#include "util/app_state.hpp"

namespace twk {

// The download command: reads "items" and "p", starts the jobs and answers
// their ids.
void download_command(const ShellHandle& shell, const AppState& state, const Call& call);

// The cancel command: raises the flag of every listed job that exists.
void cancel_command(const ShellHandle& shell, const AppState& state, const Call& call);

} // namespace twk
