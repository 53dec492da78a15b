#pragma once

#include "util/cancel.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace twk {

// How one child run ended.
enum class ChildEnd {
    // Exited by itself; its output is complete.
    exited,
    // Could not be started, or a pipe or the wait failed.
    start_failed,
    // Still running when the deadline passed; killed.
    deadline,
    // The cancel flag was raised; killed.
    cancelled,
};

struct ChildRun {
    ChildEnd end = ChildEnd::start_failed;
    std::string out;
    std::string err;
    // The exit code; 128 + the signal number when a signal ended it.
    int status = 0;
};

// Runs `program` with `args` as its argument vector (no shell), in a
// process group of its own, stdin from /dev/null, stdout and stderr drained
// concurrently into memory, environment and working folder inherited. When
// the run does not end by itself (deadline, cancel), the whole group is
// killed and reaped before this returns. The cancel flag is looked at every
// 120 ms.
ChildRun run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                   std::chrono::steady_clock::duration deadline, const CancelFlag& cancel = {});

} // namespace twk
