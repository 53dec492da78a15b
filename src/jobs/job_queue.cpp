/*
 * Decides when each download job runs and tells the page how it ended. start_jobs enters a job in
 * the flag table, the turn queue and the runner's waiting map, then wake() spawns a look that ends
 * cancelled jobs and starts those whose turn has come. A started job runs in a task of its own,
 * and its end frees the slot and wakes the runner for the next one. Table, queue and runner each
 * have their own mutex, and none of them is held while another is taken.
 */
#include "jobs/job_queue.hpp"

#include "engine/event_log.hpp"
#include "fetch/download_errors.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

#include <atomic>

namespace twk {

namespace {

std::atomic<std::uint64_t> g_next_job_id{1};

Json end_event(std::uint64_t id, const Result<JobResult>& outcome) {
    Json event = Json::object();
    event["type"] = "job";
    event["id"] = id;
    if (outcome) {
        event["state"] = "done";
        event["file"] = outcome->file;
        event["size"] = outcome->size;
        event["quality"] = outcome->quality;
        event["seconds"] = finite_or_null(outcome->seconds);
        return event;
    }
    // Only the cancelled kind yields no text, so a missing sentence is what selects the
    // "cancelled" state.
    if (auto text = user_error_text(Error{outcome.error_kind(), outcome.error()})) {
        event["state"] = "failed";
        event["error"] = std::move(*text);
    } else {
        event["state"] = "cancelled";
    }
    return event;
}

} // namespace

std::uint64_t next_job_id() {
    return g_next_job_id.fetch_add(1);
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

void JobQueue::enqueue(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    m_waiting.insert(id);
}

// The test and the count share one lock, so two callers cannot both take the last slot. With 4 and
// 5 waiting, one job running and a limit of 2, job 5 is refused, job 4 starts, and 5 is refused
// again because two now run.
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
    // Does nothing for a started job, which try_start already took out. A job cancelled while
    // waiting must go, or its id would stay lowest and hold back the ones behind it.
    m_waiting.erase(id);
    // The count is unsigned; the test for 0 keeps it from wrapping and blocking every later start.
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

std::optional<std::string> user_error_text(const Error& failure) {
    switch (failure.kind) {
    case ErrorKind::cancelled:
        return std::nullopt;
    case ErrorKind::disk:
        return "Could not write to the save folder. Is the disk full? (" +
               std::string(disk_error_detail(failure.text)) + ")";
    case ErrorKind::network:
        return "The internet connection was lost. Press Try again.";
    case ErrorKind::expired:
        return "YouTube stopped the download. Press Try again.";
    default:
        return failure.text;
    }
}

std::vector<std::uint64_t> JobRunner::start_jobs(const std::vector<DownloadItem>& items,
                                                 std::uint32_t p, const ShellHandle& shell,
                                                 const AppState& state) {
    std::vector<std::uint64_t> ids;
    for (const auto& item : items) {
        auto job = std::make_shared<Job>();
        job->video = item.video;
        job->title = item.title;
        job->p = p;
        job->shell = shell;
        job->client = state.client;
        job->settings = state.settings;
        job->engine = state.engine;
        job->probe_url = m_probe_url;
        job->id = next_job_id();
        job->cancel = make_cancel_flag();
        // Table and queue come before m_waiting, because a look already under way may end a
        // cancelled job as soon as it finds it there. An id queued after that would never leave
        // the queue and would block the later ones.
        m_table.insert(job->id, job->cancel);
        m_queue.enqueue(job->id);
        {
            std::lock_guard lock(m_mutex);
            m_waiting.emplace(job->id, job);
        }
        ids.push_back(job->id);
    }
    wake();
    return ids;
}

void JobRunner::cancel(std::uint64_t id) {
    m_table.cancel(id);
    wake();
}

void JobRunner::wake() {
    {
        std::lock_guard lock(m_mutex);
        if (m_looking) {
            // The running look may already have passed the job that changed, so it must go round
            // again; several wakes in that time cost only one more look.
            m_look_again = true;
            return;
        }
        m_looking = true;
    }
    // The task holds a shared pointer to the runner and so keeps it alive, which means the runner
    // itself must be owned by a shared_ptr.
    spawn([self = shared_from_this()] { self->look_until_settled(); });
}

// One look at a time; a wake that comes meanwhile makes it look once more.
void JobRunner::look_until_settled() {
    for (;;) {
        look_at_turns();
        // The test and the clearing of m_looking happen under the lock that wake() takes, so a
        // wake either is seen here or starts a new look; none is lost.
        std::lock_guard lock(m_mutex);
        if (!m_look_again) {
            m_looking = false;
            return;
        }
        m_look_again = false;
    }
}

// Every waiting job in id order, as if each looked for itself: a cancelled
// one ends, the one whose turn has come starts.
void JobRunner::look_at_turns() {
    // Works on a copy so that m_mutex is free while jobs are started and ended and events are
    // sent.
    std::vector<std::shared_ptr<Job>> waiting;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, job] : m_waiting) {
            waiting.push_back(job);
        }
    }
    for (const auto& job : waiting) {
        const bool cancelled = is_cancelled(job->cancel);
        // The setting is read afresh at every look.
        const bool started =
            !cancelled &&
            m_queue.try_start(job->id, parallel_limit(job->settings->with(
                                           [](const Settings& s) { return s.parallel; })));
        if (!cancelled && !started) {
            // Goes on instead of stopping, since a later job may be cancelled and has to end even
            // when no slot is free.
            continue;
        }
        {
            std::lock_guard lock(m_mutex);
            m_waiting.erase(job->id);
        }
        if (cancelled) {
            // Takes the id out of the queue at once, so with job 3 cancelled and job 4 behind it,
            // 4 can start in this same pass. That is why end_job needs no wake for a job that
            // never started.
            end_job(*job, false, cancelled_error());
        } else {
            run_turn(job);
        }
    }
}

// The task shares ownership of the job, which has left m_waiting by now and must last until
// end_job is through.
void JobRunner::run_turn(std::shared_ptr<Job> job) {
    spawn([self = shared_from_this(), job = std::move(job)] {
        const Result<JobResult> outcome = download_video(*job);
        self->end_job(*job, true, outcome);
    });
}

void JobRunner::end_job(const Job& job, bool started, const Result<JobResult>& outcome) {
    // The slot is free before the page hears of the end, and the next turn
    // comes after it.
    m_queue.end(job.id, started);
    m_table.remove(job.id);
    emit_and_log(*job.shell, end_event(job.id, outcome));
    if (started) {
        wake();
    }
}

} // namespace twk
