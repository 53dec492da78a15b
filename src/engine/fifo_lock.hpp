#pragma once

#include "util/cancel.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace twk {

// A lock granted in the order it was asked for. A waiter whose cancel flag
// is raised leaves the queue at once, woken by the cancel.
class FifoLock {
public:
    // False when the waiter gave up.
    bool lock(const CancelFlag& cancel = {}) {
        const CancelListener woken(cancel, [this] {
            std::lock_guard guard(m_mutex);
            m_changed.notify_all();
        });
        std::unique_lock guard(m_mutex);
        const std::uint64_t ticket = m_next_ticket++;
        m_waiting.push_back(ticket);
        const auto my_turn = [&] { return !m_held && m_waiting.front() == ticket; };
        m_changed.wait(guard, [&] { return my_turn() || is_cancelled(cancel); });
        if (!my_turn()) {
            std::erase(m_waiting, ticket);
            m_changed.notify_all();
            return false;
        }
        m_waiting.pop_front();
        m_held = true;
        return true;
    }

    void unlock() {
        {
            std::lock_guard guard(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }

    // How many callers wait now.
    std::size_t queued() {
        std::lock_guard guard(m_mutex);
        return m_waiting.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::uint64_t> m_waiting;
    std::uint64_t m_next_ticket = 0;
    bool m_held = false;
};

} // namespace twk
