#include "main/commands/jobs.hpp"

#include "jobs/job_queue.hpp"

namespace twk {

void download_command(const ShellHandle& shell, const AppState& state, const Call& call) {
    auto items = call.arg_array("items");
    if (!items) {
        call.fail(items.error());
        return;
    }
    auto p = call.arg_u32("p");
    if (!p) {
        call.fail(p.error());
        return;
    }
    call.answer(Json(start_jobs(*items, *p, shell, state)));
}

void cancel_command(const ShellHandle&, const AppState&, const Call& call) {
    auto ids = call.arg_u64_array("ids");
    if (!ids) {
        call.fail(ids.error());
        return;
    }
    for (const std::uint64_t id : *ids) {
        JobTable::instance().cancel(id);
    }
    call.answer(nullptr);
}

} // namespace twk
