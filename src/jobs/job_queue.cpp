#include "jobs/job_queue.hpp"

#include "engine/event_log.hpp"
#include "jobs/download_step.hpp"
#include "util/runtime.hpp"

#include <atomic>
#include <cmath>

namespace twk {

namespace {

std::atomic<std::uint64_t> g_next_job_id{1};

constexpr std::string_view k_disk_prefix = "disk: ";

// Nothing wakes a waiting job; it looks at the queue this often.
constexpr auto k_turn_poll = std::chrono::milliseconds(120);

Json end_event(std::uint64_t id, const Result<JobResult>& outcome) {
    Json event = Json::object();
    event["type"] = "job";
    event["id"] = id;
    if (outcome) {
        event["state"] = "done";
        event["file"] = outcome->file;
        event["size"] = outcome->size;
        event["quality"] = outcome->quality;
        event["seconds"] = std::isfinite(outcome->seconds) ? Json(outcome->seconds) : Json(nullptr);
        return event;
    }
    if (auto text = user_error_text(outcome.error())) {
        event["state"] = "failed";
        event["error"] = std::move(*text);
    } else {
        event["state"] = "cancelled";
    }
    return event;
}

void end_job(const std::shared_ptr<Job>& job, bool started, const Result<JobResult>& outcome) {
    // The slot is free before the page hears of the end.
    JobQueue::instance().end(job->id, started);
    JobTable::instance().remove(job->id);
    emit_and_log(*job->shell, end_event(job->id, outcome));
}

// The jobs that wait for their turn. One poll every 120 ms looks at all of
// them, in id order, as if each looked for itself: a waiting job owns no
// thread and no timer, so hundreds of them cost one short task per poll.
struct Waiters {
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<Job>> jobs;
    bool polling = false;
} g_waiters;

void run_turn(const std::shared_ptr<Job>& job) {
    const Result<JobResult> outcome = download_video(*job);
    end_job(job, true, outcome);
}

void poll_turns() {
    std::vector<std::shared_ptr<Job>> waiting;
    {
        std::lock_guard lock(g_waiters.mutex);
        for (const auto& [id, job] : g_waiters.jobs) {
            waiting.push_back(job);
        }
    }
    for (const auto& job : waiting) {
        const bool cancelled = is_cancelled(job->cancel);
        // The setting is read afresh at every look.
        const bool started =
            !cancelled &&
            JobQueue::instance().try_start(
                job->id,
                parallel_limit(job->settings->with([](const Settings& s) { return s.parallel; })));
        if (!cancelled && !started) {
            continue;
        }
        {
            std::lock_guard lock(g_waiters.mutex);
            g_waiters.jobs.erase(job->id);
        }
        if (cancelled) {
            end_job(job, false, error("cancelled"));
        } else {
            spawn([job] { run_turn(job); });
        }
    }
    std::lock_guard lock(g_waiters.mutex);
    if (g_waiters.jobs.empty()) {
        g_waiters.polling = false;
        return;
    }
    spawn_after(k_turn_poll, &poll_turns);
}

} // namespace

std::uint64_t next_job_id() {
    return g_next_job_id.fetch_add(1);
}

JobTable& JobTable::instance() {
    static JobTable* table = new JobTable();
    return *table;
}

void JobTable::insert(std::uint64_t id, CancelFlag flag) {
    std::lock_guard lock(m_mutex);
    m_flags[id] = std::move(flag);
}

void JobTable::remove(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    m_flags.erase(id);
}

void JobTable::cancel(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_flags.find(id); it != m_flags.end() && it->second) {
        it->second->store(true);
    }
}

bool JobTable::contains(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    return m_flags.contains(id);
}

JobQueue& JobQueue::instance() {
    static JobQueue* queue = new JobQueue();
    return *queue;
}

void JobQueue::enqueue(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    m_waiting.insert(id);
}

bool JobQueue::try_start(std::uint64_t id, std::uint64_t limit) {
    std::lock_guard lock(m_mutex);
    if (m_running >= limit || m_waiting.empty() || *m_waiting.begin() != id) {
        return false;
    }
    m_waiting.erase(m_waiting.begin());
    ++m_running;
    return true;
}

void JobQueue::end(std::uint64_t id, bool started) {
    std::lock_guard lock(m_mutex);
    m_waiting.erase(id);
    if (started && m_running > 0) {
        --m_running;
    }
}

std::uint64_t JobQueue::running() {
    std::lock_guard lock(m_mutex);
    return m_running;
}

std::size_t JobQueue::waiting() {
    std::lock_guard lock(m_mutex);
    return m_waiting.size();
}

std::uint64_t parallel_limit(std::uint64_t parallel) {
    return parallel == 0 ? 1 : std::min(parallel, k_most_parallel_jobs);
}

std::optional<std::string> user_error_text(const std::string& text) {
    if (text == "cancelled") {
        return std::nullopt;
    }
    if (text.starts_with(k_disk_prefix)) {
        return "Could not write to the save folder. Is the disk full? (" +
               text.substr(k_disk_prefix.size()) + ")";
    }
    if (text == "network") {
        return "The internet connection was lost. Press Try again.";
    }
    if (text == "expired") {
        return "YouTube stopped the download. Press Try again.";
    }
    return text;
}

std::vector<std::uint64_t> start_jobs(const Json& items, std::uint32_t p, const ShellHandle& shell,
                                      const AppState& state) {
    std::vector<std::uint64_t> ids;
    if (!items.is_array()) {
        return ids;
    }
    for (const auto& item : items) {
        const Json* video = item.is_object() && item.contains("video") ? &item["video"] : nullptr;
        if (video == nullptr || !video->is_string() ||
            video->get_ref<const std::string&>().size() != 11) {
            continue;
        }
        auto job = std::make_shared<Job>();
        job->video = video->get<std::string>();
        if (auto title = item.find("title"); title != item.end() && title->is_string()) {
            job->title = title->get<std::string>();
        }
        job->p = p;
        job->shell = shell;
        job->client = state.client;
        job->settings = state.settings;
        job->id = next_job_id();
        job->cancel = make_cancel_flag();
        JobTable::instance().insert(job->id, job->cancel);
        JobQueue::instance().enqueue(job->id);
        run_job(job);
        ids.push_back(job->id);
    }
    return ids;
}

void run_job(std::shared_ptr<Job> job) {
    const std::uint64_t id = job->id;
    {
        std::lock_guard lock(g_waiters.mutex);
        g_waiters.jobs.emplace(id, std::move(job));
        if (g_waiters.polling) {
            return;
        }
        g_waiters.polling = true;
    }
    spawn(&poll_turns);
}

} // namespace twk
