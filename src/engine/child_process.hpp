#pragma once

#include "util/cancel.hpp"

#include <chrono>
#include <cstddef>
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
    // Wrote more than k_child_output_limit to one stream; killed.
    too_much_output,
};

// The most bytes kept of one output stream of a child.
inline constexpr std::size_t k_child_output_limit = std::size_t{64} << 20;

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
// the run ends, however it ends, whatever is left of its group is killed
// and the child reaped before this returns. The cancel flag is looked at
// every 120 ms. Once kill_all_child_groups has run, nothing starts.
ChildRun run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                   std::chrono::steady_clock::duration deadline, const CancelFlag& cancel = {});

// Kills every process group that run_child started and that is still
// running, and lets no new child start: the program is ending. Safe to call
// from any thread and from a signal handler; the window program calls it
// when its window closes, the headless one at the end of its input.
void kill_all_child_groups() noexcept;

// Makes SIGTERM, SIGINT, SIGHUP and SIGQUIT, and the crash signals SIGABRT,
// SIGTRAP, SIGSEGV, SIGBUS, SIGFPE and SIGILL, kill all child groups before
// they end the program as they would have (a crash still dumps its core),
// and makes exit() do the same. Called once at the start of each program.
void kill_child_groups_at_exit();

} // namespace twk
