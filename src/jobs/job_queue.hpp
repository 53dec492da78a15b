#pragma once

#include "jobs/download_job.hpp"
#include "platform/shell.hpp"
#include "util/app_state.hpp"
#include "util/cancel.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace twk {

inline constexpr std::uint64_t k_most_parallel_jobs = 5;

// Process-wide job ids: 1, 2, 3 … across every download command of a run.
std::uint64_t next_job_id();

// Job id to its cancel flag, from the job's creation to its end.
class JobTable {
public:
    void insert(std::uint64_t id, CancelFlag flag);
    void remove(std::uint64_t id);
    // Raises the flag of a job that exists; anything else is ignored.
    void cancel(std::uint64_t id);
    bool contains(std::uint64_t id);

private:
    std::mutex m_mutex;
    std::map<std::uint64_t, CancelFlag> m_flags;
};

// The waiting jobs and the count of running ones. Jobs start strictly in
// the order of their ids, as many at once as the parallel setting allows.
class JobQueue {
public:
    void enqueue(std::uint64_t id);
    // Starts `id` when it is the lowest waiting id and fewer than `limit`
    // jobs run; true when it started.
    bool try_start(std::uint64_t id, std::uint64_t limit);
    void end(std::uint64_t id, bool started);
    std::uint64_t running();
    std::size_t waiting();

private:
    std::mutex m_mutex;
    std::set<std::uint64_t> m_waiting;
    std::uint64_t m_running = 0;
};

// The parallel setting as a limit: 0 counts as 1, above 5 as 5.
std::uint64_t parallel_limit(std::uint64_t parallel);

// The user's sentence for a job's error, made from its kind; nothing for a
// cancelled job.
std::optional<std::string> user_error_text(const Error& failure);

// One video that the download command asks for.
struct DownloadItem {
    std::string video;
    // May be empty; the looked-up title comes first.
    std::string title;
};

// The program's download jobs: their cancel flags, the queue of their turns
// and the jobs that wait. A waiting job holds no thread: the turns are
// looked at again whenever one may have come (a job added or ended, a
// cancel, a raised parallel limit), lowest id first within the limit.
class JobRunner : public std::enable_shared_from_this<JobRunner> {
public:
    // `probe_url` is the connectivity probe that every job sends.
    explicit JobRunner(std::string probe_url) : m_probe_url(std::move(probe_url)) {}

    // Queues one job per item and starts its turn; the new ids in order.
    std::vector<std::uint64_t> start_jobs(const std::vector<DownloadItem>& items, std::uint32_t p,
                                          const ShellHandle& shell, const AppState& state);

    // Raises the job's flag when it exists; a waiting job ends at once.
    void cancel(std::uint64_t id);

    // Looks at the turns again, for a change that no job or cancel tells of
    // (the parallel setting).
    void wake();

    JobTable& table() { return m_table; }
    JobQueue& queue() { return m_queue; }

private:
    void look_until_settled();
    void look_at_turns();
    void run_turn(std::shared_ptr<Job> job);
    void end_job(const Job& job, bool started, const Result<JobResult>& outcome);

    const std::string m_probe_url;
    JobTable m_table;
    JobQueue m_queue;
    // The waiting jobs and whether a look runs (and must run once more).
    std::mutex m_mutex;
    std::map<std::uint64_t, std::shared_ptr<Job>> m_waiting;
    bool m_looking = false;
    bool m_look_again = false;
};

} // namespace twk
