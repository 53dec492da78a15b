#pragma once

#include "jobs/download_job.hpp"
#include "platform/shell.hpp"
#include "util/app_state.hpp"
#include "util/cancel.hpp"

#include <cstdint>
#include <map>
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
    static JobTable& instance();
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
    static JobQueue& instance();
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

// The user's sentence for a job's error text; nothing for "cancelled".
std::optional<std::string> user_error_text(const std::string& text);

// Queues one job per item whose "video" is a text of 11 bytes and starts
// its task; the new ids in item order.
std::vector<std::uint64_t> start_jobs(const Json& items, std::uint32_t p, const ShellHandle& shell,
                                      const AppState& state);

// Queues a job for its turn, which it waits for without holding a thread;
// then runs it on the runtime, does the end bookkeeping and sends the end
// event. A job cancelled while it waits ends at its next look.
void run_job(std::shared_ptr<Job> job);

} // namespace twk
