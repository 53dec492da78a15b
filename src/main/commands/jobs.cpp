/*
 * Turns the page's download and cancel calls into calls on the shared job queue. Each command
 * hands the Result of its answer function to respond, so an argument that cannot be read becomes
 * an error answer.
 */
#include "main/commands/jobs.hpp"

#include "jobs/job_queue.hpp"
#include "util/try.hpp"

namespace twk {

namespace {

// The items whose "video" is a text of 11 bytes; "title" when it is a text.
std::vector<DownloadItem> download_items(const Json& items) {
    std::vector<DownloadItem> accepted;
    for (const auto& item : items) {
        // Indexing a const Json with an absent key is undefined, so contains is asked first.
        const Json* video = item.is_object() && item.contains("video") ? &item["video"] : nullptr;
        if (video == nullptr || !video->is_string() ||
            video->get_ref<const std::string&>().size() != 11) {
            // A bad item is dropped without an error, so start_jobs may get a shorter or even
            // empty list.
            continue;
        }
        DownloadItem request{video->get<std::string>(), {}};
        if (auto title = item.find("title"); title != item.end() && title->is_string()) {
            request.title = title->get<std::string>();
        }
        accepted.push_back(std::move(request));
    }
    return accepted;
}

Result<Json> download_answer(const ShellHandle& shell, const AppState& state, const Call& call) {
    TWK_TRY(const Json items, call.arg_array("items"));
    TWK_TRY(const std::uint32_t p, call.arg_u32("p"));
    return Json(state.jobs->start_jobs(download_items(items), p, shell, state));
}

Result<Json> cancel_answer(const AppState& state, const Call& call) {
    // The whole id list is read before the first cancel, so one bad id cancels nothing.
    TWK_TRY(const std::vector<std::uint64_t> ids, call.arg_u64_array("ids"));
    for (const std::uint64_t id : ids) {
        state.jobs->cancel(id);
    }
    return Json(nullptr);
}

} // namespace

void download_command(const ShellHandle& shell, const AppState& state, const Call& call) {
    call.respond(download_answer(shell, state, call));
}

void cancel_command(const ShellHandle&, const AppState& state, const Call& call) {
    call.respond(cancel_answer(state, call));
}

} // namespace twk
