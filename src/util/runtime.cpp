/*
 * Runs tasks on detached worker threads that share one queue, and holds delayed tasks in a heap
 * watched by a single timer thread. When a delayed task falls due, the timer thread only passes it
 * to spawn, so a slow task never holds up later timers. The queue and the heap have separate
 * mutexes, and neither is held while a task runs. Nothing catches what a task throws, so an
 * exception that escapes one ends the process.
 */
#include "util/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace twk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto k_idle_exit = std::chrono::seconds(10);

struct Timer {
    Clock::time_point due;
    std::uint64_t seq;
    Runtime::Task task;
    // With std::greater this puts the earliest due time on top; seq breaks ties, so timers due at
    // the same instant leave in the order they were added.
    bool operator>(const Timer& other) const {
        return due != other.due ? due > other.due : seq > other.seq;
    }
};

} // namespace

struct Runtime::Impl {
    mutable std::mutex mutex;
    std::condition_variable work_ready;
    std::deque<Task> tasks;
    std::size_t workers = 0;
    std::size_t idle = 0;

    std::mutex timer_mutex;
    std::condition_variable timer_changed;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
    std::uint64_t timer_seq = 0;

    void worker_loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            // The result is the predicate's last value, not whether time ran out, so a task queued
            // just at the timeout is still taken.
            const bool woke =
                work_ready.wait_for(lock, k_idle_exit, [&] { return !tasks.empty(); });
            --idle;
            if (!woke) {
                // Done under the same lock that spawn takes, so spawn never counts on a worker
                // that is about to end.
                --workers;
                return;
            }
            Task task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
            // Destroys what the task captured before the lock is taken again; a destructor that
            // calls spawn would otherwise deadlock.
            task = nullptr;
            lock.lock();
        }
    }

    void timer_loop() {
        std::unique_lock lock(timer_mutex);
        for (;;) {
            if (timers.empty()) {
                timer_changed.wait(lock);
                continue;
            }
            // A copy, since the heap may change while wait_until has released the lock. An earlier
            // timer wakes the wait, and the loop then reads the top again.
            const auto due = timers.top().due;
            if (Clock::now() < due) {
                timer_changed.wait_until(lock, due);
                continue;
            }
            // top() gives only const access. Moving the task alone leaves due and seq intact,
            // which pop still compares.
            Task task = std::move(const_cast<Timer&>(timers.top()).task);
            timers.pop();
            lock.unlock();
            Runtime::instance().spawn(std::move(task));
            lock.lock();
        }
    }
};

Runtime::Runtime() : m_impl(new Impl) {
    // The runtime lives as long as the process; its threads are never joined.
    std::thread([impl = m_impl] { impl->timer_loop(); }).detach();
}

Runtime& Runtime::instance() {
    static Runtime* runtime = new Runtime();
    return *runtime;
}

void Runtime::spawn(Task task) {
    std::unique_lock lock(m_impl->mutex);
    m_impl->tasks.push_back(std::move(task));
    // An idle worker may already be promised to a task still in the queue, so the two counts are
    // compared. With one idle worker, a first spawn sees 1 >= 1 and wakes it; a second before it
    // has run sees 1 >= 2 fail and starts a thread.
    if (m_impl->idle >= m_impl->tasks.size()) {
        m_impl->work_ready.notify_one();
        return;
    }
    ++m_impl->workers;
    lock.unlock();
    std::thread([impl = m_impl] { impl->worker_loop(); }).detach();
}

void Runtime::spawn_after(Clock::duration delay, Task task) {
    {
        std::lock_guard lock(m_impl->timer_mutex);
        m_impl->timers.push(Timer{Clock::now() + delay, m_impl->timer_seq++, std::move(task)});
    }
    m_impl->timer_changed.notify_one();
}

std::size_t Runtime::worker_count() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->workers;
}

} // namespace twk
