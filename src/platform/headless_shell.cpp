/*
 * Lets one thread work through a queue in run() while other threads add work, set the title or ask
 * for an exit, all under one mutex. New work and exit requests wake run() through the condition
 * variable. Events bypass the queue: the writer is called directly on the emitting thread.
 */
#include "platform/headless_shell.hpp"

namespace twk {

Status HeadlessShell::emit(std::string_view event, std::string payload) {
    if (event != "twk") {
        return {};
    }
    m_writer("{\"event\":" + payload + "}");
    return {};
}

void HeadlessShell::run_on_main(std::function<void()> fn) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(fn));
    }
    m_work_ready.notify_one();
}

void HeadlessShell::request_exit(int code) {
    {
        std::lock_guard lock(m_mutex);
        // The first exit code wins; later requests leave it unchanged.
        if (!m_exit_code) {
            m_exit_code = code;
        }
    }
    m_work_ready.notify_one();
}

bool HeadlessShell::set_window_title(std::string_view title) {
    std::lock_guard lock(m_mutex);
    m_title = title;
    return true;
}

std::string HeadlessShell::window_title() const {
    std::lock_guard lock(m_mutex);
    return m_title;
}

int HeadlessShell::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_work_ready.wait(lock, [&] { return m_exit_code || !m_queue.empty(); });
        // Work queued before the exit request still runs, as in an event loop
        // that finishes its current dispatch.
        if (m_queue.empty()) {
            return *m_exit_code;
        }
        auto fn = std::move(m_queue.front());
        m_queue.pop_front();
        // Released while the work runs, because fn may itself call run_on_main or request_exit,
        // which lock the same non-recursive mutex.
        lock.unlock();
        fn();
        lock.lock();
    }
}

} // namespace twk
