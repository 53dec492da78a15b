/*
 * Answers the call once, with null when ensure_engine succeeds and with the error it gives
 * otherwise.
 */
#include "main/commands/engine.hpp"

#include "engine/engine_manager.hpp"

namespace twk {

void repair_engine_command(const ShellHandle& shell, const AppState& state, const Call& call) {
    Status repaired = ensure_engine(*shell, state, true);
    call.respond(repaired ? Result<Json>(Json(nullptr)) : std::move(repaired).take_error());
}

} // namespace twk
