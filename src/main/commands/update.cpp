#include "main/commands/update.hpp"

#include "updater/updater.hpp"
#include "util/paths.hpp"

namespace twk {

Json update_ready_value(const AppState& state) {
    if (!state.updater) {
        return nullptr;
    }
    if (auto version = state.updater->ready_update_version()) {
        return *version;
    }
    return nullptr;
}

void check_update_command(const ShellHandle& shell, const AppState& state, const Call& call) {
    auto answer = [state, call](UpdateOutcome outcome) {
        Json reply = Json::object();
        reply["current"] = k_version;
        // Read after the check: an overlapping check may have readied one meanwhile.
        reply["ready"] = update_ready_value(state);
        reply["state"] = outcome_word(outcome);
        call.answer(std::move(reply));
    };
    if (!state.updater) {
        answer(UpdateOutcome::error);
        return;
    }
    state.updater->check_async(shell, state.client, std::move(answer));
}

void install_update_command(const ShellHandle& shell, const AppState& state, const Call& call) {
    const Status started =
        state.updater ? state.updater->install_update() : Status(error(k_no_update_ready));
    if (!started) {
        call.fail(started.error());
        return;
    }
    // The installer replaces this program, so the program ends once the
    // answer is out.
    shell->request_exit(0);
    call.answer(nullptr);
}

} // namespace twk
