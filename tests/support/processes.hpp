#pragma once

#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <thread>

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

} // namespace twk::test
