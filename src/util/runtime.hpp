#pragma once

#include <chrono>
#include <functional>

namespace twk {

// The async runtime: tasks run on an elastic pool of worker threads, and a
// task that waits for a time owns no thread until it is due. Workers that
// stay idle for a while end, so a burst of tasks leaves no threads behind.
class Runtime {
public:
    using Task = std::function<void()>;

    static Runtime& instance();

    // Runs `task` on a worker as soon as one is free (a new one is made when
    // none is idle, so work that blocks for long, such as a dialog or the
    // joiner, holds nothing else up).
    void spawn(Task task);

    // Runs `task` on a worker once `delay` has passed.
    void spawn_after(std::chrono::steady_clock::duration delay, Task task);

    // Number of worker threads alive now (for tests and benchmarks).
    std::size_t worker_count() const;

private:
    Runtime();
    struct Impl;
    Impl* m_impl;
};

// Shorthands for Runtime::instance().
inline void spawn(Runtime::Task task) {
    Runtime::instance().spawn(std::move(task));
}
inline void spawn_after(std::chrono::steady_clock::duration delay, Runtime::Task task) {
    Runtime::instance().spawn_after(delay, std::move(task));
}

} // namespace twk
