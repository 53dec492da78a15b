#include "main/commands/engine.hpp"

#include "engine/engine_manager.hpp"

namespace twk {

void repair_engine_command(const ShellHandle& shell, const AppState& state, const Call& call) {
    auto result = ensure_engine(*shell, state, true);
    if (result) {
        call.answer(nullptr);
    } else {
        call.fail(result.error());
    }
}

} // namespace twk
