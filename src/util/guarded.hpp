#pragma once

#include <mutex>
#include <utility>

namespace twk {

// A value that is only reached under its own lock. The lock is held for the
// duration of `f`, which must do short, non-waiting work.
template <typename T> class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}

    template <typename F> auto with(F&& f) {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(f)(m_value);
    }

    T copy() {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

private:
    std::mutex m_mutex;
    T m_value{};
};

} // namespace twk
