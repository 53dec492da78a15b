#pragma once

#include "util/result.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace twk {

// How often an operation that no cancel can wake (a child process's wait)
// looks at the flag; everything else is woken by the cancel itself.
inline constexpr std::chrono::milliseconds k_cancel_poll{120};

// The text of the error that an abandoned operation gives back; the job
// then ends "cancelled" and shows nothing.
inline constexpr const char* k_cancelled = "cancelled";

inline Error cancelled_error() {
    return error(ErrorKind::cancelled, k_cancelled);
}

// A job's cancel request: set once by the cancel command, read by every long
// operation of the job. Raising it also wakes whoever listens, so that a
// waiting operation ends at once rather than at its next look.
class CancelSignal {
public:
    bool load(std::memory_order order = std::memory_order_seq_cst) const {
        return m_raised.load(order);
    }

    // Raising tells every listener and waiter; clearing only resets the flag.
    void store(bool raised) {
        std::lock_guard lock(m_mutex);
        const bool was = m_raised.exchange(raised);
        if (!raised || was) {
            return;
        }
        for (auto& [id, wake] : m_listeners) {
            wake();
        }
        m_raised_cv.notify_all();
    }

    // Waits until the flag is raised or `timeout` has passed; true when raised.
    bool wait_for(std::chrono::steady_clock::duration timeout) {
        std::unique_lock lock(m_mutex);
        return m_raised_cv.wait_for(lock, timeout, [this] { return m_raised.load(); });
    }

    // `wake` runs on the raising thread under this signal's lock (at once when
    // the flag is already up): it must be short and must not touch the signal.
    std::uint64_t add_listener(std::function<void()> wake) {
        std::lock_guard lock(m_mutex);
        if (m_raised.load()) {
            wake();
        }
        m_listeners.emplace_back(m_next_id, std::move(wake));
        return m_next_id++;
    }

    void remove_listener(std::uint64_t id) {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_listeners, [id](const auto& listener) { return listener.first == id; });
    }

private:
    std::atomic<bool> m_raised{false};
    std::mutex m_mutex;
    std::condition_variable m_raised_cv;
    std::uint64_t m_next_id = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> m_listeners;
};

// Shared between the cancel command, the job and the joiner. A null flag is
// never raised.
using CancelFlag = std::shared_ptr<CancelSignal>;

inline CancelFlag make_cancel_flag() {
    return std::make_shared<CancelSignal>();
}

inline bool is_cancelled(const CancelFlag& flag) {
    return flag && flag->load(std::memory_order_relaxed);
}

// Listens to a flag for as long as it lives.
class CancelListener {
public:
    CancelListener() = default;
    CancelListener(const CancelFlag& flag, std::function<void()> wake) : m_flag(flag) {
        if (m_flag) {
            m_id = m_flag->add_listener(std::move(wake));
        }
    }
    ~CancelListener() {
        if (m_flag) {
            m_flag->remove_listener(m_id);
        }
    }
    CancelListener(const CancelListener&) = delete;
    CancelListener& operator=(const CancelListener&) = delete;

private:
    CancelFlag m_flag;
    std::uint64_t m_id = 0;
};

// Waits for `timeout` unless the flag rises first; true when it rose.
inline bool wait_unless_cancelled(const CancelFlag& flag,
                                  std::chrono::steady_clock::duration timeout) {
    if (!flag) {
        std::this_thread::sleep_for(timeout);
        return false;
    }
    return flag->wait_for(timeout);
}

} // namespace twk
