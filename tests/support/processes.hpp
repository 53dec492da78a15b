#pragma once

#include "support/temp_dir.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace twk::test {

// A killed process whose parent has not reaped it yet is a zombie: gone.
inline bool process_alive(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A SIGKILL takes effect asynchronously for processes other than the one
// reaped; give them a moment (this only bounds a hang, it measures nothing).
inline bool gone_soon(pid_t pid) {
    for (int i = 0; i < 500 && process_alive(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !process_alive(pid);
}

// Waits for a file that another process writes; false after a generous while.
inline bool wait_for_file(const std::filesystem::path& path) {
    for (int i = 0; i < 3000; ++i) {
        if (std::filesystem::exists(path)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The id of a process that has ended and been reaped: no process has it
// (until the system gives it out again, which takes a while).
inline pid_t gone_process_id() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// A child process that only waits, ended and reaped by end() or with the
// object.
class IdleChild {
public:
    IdleChild() : m_pid(::fork()) {
        if (m_pid == 0) {
            for (;;) {
                ::pause();
            }
        }
    }
    ~IdleChild() { end(); }
    IdleChild(const IdleChild&) = delete;
    IdleChild& operator=(const IdleChild&) = delete;

    pid_t pid() const { return m_pid; }
    void end() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid;
};

} // namespace twk::test
