#pragma once

#include "platform/shell.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace twk {

// A shell without a window: the main thread runs a plain work queue, and
// events go to a line writer as {"event":PAYLOAD}.
class HeadlessShell : public Shell {
public:
    using LineWriter = std::function<void(const std::string& line)>;

    explicit HeadlessShell(LineWriter writer) : m_writer(std::move(writer)) {}

    Status emit(std::string_view event, std::string payload) override;
    void run_on_main(std::function<void()> fn) override;
    void request_exit(int code) override;
    bool set_window_title(std::string_view title) override;

    std::string window_title() const;

    // Runs the main-thread queue until an exit is requested; returns the code.
    int run();

private:
    LineWriter m_writer;
    mutable std::mutex m_mutex;
    std::condition_variable m_work_ready;
    std::deque<std::function<void()>> m_queue;
    std::optional<int> m_exit_code;
    std::string m_title = "Tarnwick";
};

} // namespace twk
