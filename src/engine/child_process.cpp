#include "engine/child_process.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

extern char** environ;

namespace twk {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd = -1) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

struct Pipe {
    Fd read;
    Fd write;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

// The process groups of running children, for kill_all_child_groups. A
// signal handler reads them, so they are lock-free atomics in a fixed table:
// 0 is a free slot; minus a thread's id, a child that thread is starting;
// else the child's group. Marking a start with its thread lets a handler
// that interrupts that very start tell it from one it may wait for.
constexpr std::size_t k_most_children = 1024;
std::array<std::atomic<pid_t>, k_most_children> g_groups{};
// What posix_spawn wrote for each slot's start: read only on the starting
// thread, by the start itself or by a handler that interrupted it.
std::array<pid_t, k_most_children> g_spawned{};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// Set when the program ends; a start that sees it starts nothing.
std::atomic<bool> g_ending{false};

constexpr std::array k_termination_signals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// A crash: an abort, GLib's g_error (a breakpoint trap), or a fault of an
// instruction. Ignoring one never keeps the program alive through it.
constexpr std::array k_crash_signals = {SIGABRT, SIGTRAP, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

bool is_fault(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
}

// The signals that may wait while a child starts or a handler runs. A thread
// that faults with the fault's signal blocked is ended by the system without
// the handler, so faults never wait.
sigset_t deferrable_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : k_termination_signals) {
        sigaddset(&set, sig);
    }
    for (int sig : k_crash_signals) {
        if (!is_fault(sig)) {
            sigaddset(&set, sig);
        }
    }
    return set;
}

std::size_t reserve_slot() {
    const pid_t mark = -::gettid();
    for (std::size_t i = 0; i < g_groups.size(); ++i) {
        pid_t expected = 0;
        if (g_groups[i].compare_exchange_strong(expected, mark)) {
            return i;
        }
    }
    return g_groups.size();
}

// Whether a thread other than this one is starting a child.
bool another_start_under_way() {
    const pid_t here = -::gettid();
    return std::any_of(g_groups.begin(), g_groups.end(), [here](const std::atomic<pid_t>& slot) {
        const pid_t group = slot.load();
        return group < 0 && group != here;
    });
}

void free_slot(std::size_t slot) {
    g_spawned[slot] = 0;
    g_groups[slot].store(0);
}

// A start's slot, freed when the start leaves without recording its child,
// an exception included: a slot held for good makes every end wait.
class StartSlot {
public:
    StartSlot() : m_slot(reserve_slot()) {}
    ~StartSlot() {
        if (held() && !m_recorded) {
            free_slot(m_slot);
        }
    }
    StartSlot(const StartSlot&) = delete;
    StartSlot& operator=(const StartSlot&) = delete;

    bool held() const { return m_slot < g_groups.size(); }
    std::size_t index() const { return m_slot; }
    void record(pid_t group) {
        g_groups[m_slot].store(group);
        m_recorded = true;
    }

private:
    std::size_t m_slot;
    bool m_recorded = false;
};

// Owns a started child until it is reaped, and its slot in the table. The
// child is reaped only after its group has been killed: an unreaped child
// keeps its process id, so the group id can never name someone else's group.
class ChildGuard {
public:
    ChildGuard(pid_t pid, std::size_t slot) : m_pid(pid), m_slot(slot) {}
    ~ChildGuard() { end(); }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;

    // Whether the child has exited; it stays unreaped.
    bool exited() {
        siginfo_t info{};
        int r;
        do {
            r = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (r < 0 && errno == EINTR);
        return r == 0 && info.si_pid == m_pid;
    }

    // Kills what is left of the group (everything, when the child still
    // runs), then reaps the child; its exit code, or 128 + the signal.
    int end() {
        if (m_pid <= 0) {
            return m_status;
        }
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        free_slot(m_slot);
        int raw = 0;
        while (::waitpid(m_pid, &raw, 0) < 0 && errno == EINTR) {
        }
        m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        m_pid = -1;
        return m_status;
    }

private:
    pid_t m_pid;
    std::size_t m_slot;
    int m_status = 0;
};

// Blocks the deferrable signals in this thread while a child is started: a
// handler running on another thread then waits for it to be in the table,
// and one due here runs once it is.
class DeferrableSignalsBlocked {
public:
    DeferrableSignalsBlocked() {
        const sigset_t set = deferrable_signals();
        ::pthread_sigmask(SIG_BLOCK, &set, &m_old);
    }
    ~DeferrableSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }
    DeferrableSignalsBlocked(const DeferrableSignalsBlocked&) = delete;
    DeferrableSignalsBlocked& operator=(const DeferrableSignalsBlocked&) = delete;

private:
    sigset_t m_old;
};

extern "C" void end_on_signal(int sig, siginfo_t* info, void*) {
    kill_all_child_groups();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    // A faulting instruction faults again once this returns, now with the
    // default action, so the core dump shows the fault itself.
    if (is_fault(sig) && info->si_code > 0) {
        return;
    }
    // Anything else must not return: past a breakpoint trap the program
    // would go on, without its children.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
}

// What posix_spawn takes, made before a start reserves its slot, so that
// nothing between the reservation and the record can throw.
class SpawnArgs {
public:
    SpawnArgs(const std::filesystem::path& program, const std::vector<std::string>& args)
        : m_program(program.string()), m_args(args) {
        m_argv.reserve(m_args.size() + 2);
        m_argv.push_back(m_program.data());
        for (auto& a : m_args) {
            m_argv.push_back(a.data());
        }
        m_argv.push_back(nullptr);
    }
    // m_argv points into the strings.
    SpawnArgs(const SpawnArgs&) = delete;
    SpawnArgs& operator=(const SpawnArgs&) = delete;

    const char* program() const { return m_program.c_str(); }
    char* const* argv() const { return m_argv.data(); }

private:
    std::string m_program;
    std::vector<std::string> m_args;
    std::vector<char*> m_argv;
};

// The child's id goes to `started` as soon as it exists.
bool spawn_child(const SpawnArgs& spawn, int out_fd, int err_fd, pid_t& started) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so the child and anything it starts die together;
    // default signal handling, since this process ignores SIGPIPE.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &no_mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSIGMASK);

    const int rc = ::posix_spawn(&started, spawn.program(), &actions, &attr, spawn.argv(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 && started > 0;
}

enum class Drained { more, ended, failed, too_much };

// Reads what is there, never keeping more than one byte beyond the limit.
Drained drain(int fd, std::string& into) {
    std::array<char, 65536> chunk;
    for (;;) {
        if (into.size() > k_child_output_limit) {
            return Drained::too_much;
        }
        const std::size_t room = std::min(chunk.size(), k_child_output_limit + 1 - into.size());
        const ssize_t n = ::read(fd, chunk.data(), room);
        if (n > 0) {
            into.append(chunk.data(), static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < room) {
                return Drained::more;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return Drained::more;
        }
        return n == 0 ? Drained::ended : Drained::failed;
    }
}

} // namespace

void kill_all_child_groups() noexcept {
    g_ending.store(true);
    // A child being started on another thread is in the table within
    // microseconds; wait for it, but never hang an ending program on a stuck
    // start. A start on this thread is one this handler interrupted: it
    // can't go on until the handler is done, so its child is ended here.
    for (int i = 0; i < 2000 && another_start_under_way(); ++i) {
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
    const pid_t starting_here = -::gettid();
    for (std::size_t i = 0; i < g_groups.size(); ++i) {
        const pid_t group = g_groups[i].load();
        if (group > 0) {
            ::kill(-group, SIGKILL);
        } else if (group == starting_here) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
            const pid_t child = *static_cast<volatile pid_t*>(&g_spawned[i]);
            if (child > 0) {
                ::kill(-child, SIGKILL);
                ::kill(child, SIGKILL);
            }
        }
    }
}

void kill_child_groups_at_exit() {
    struct sigaction action {};
    action.sa_sigaction = &end_on_signal;
    action.sa_flags = SA_SIGINFO;
    action.sa_mask = deferrable_signals();
    for (int sig : k_termination_signals) {
        // A signal ignored from the start (a program started in the
        // background) stays ignored.
        struct sigaction before {};
        if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) {
            continue;
        }
        ::sigaction(sig, &action, nullptr);
    }
    for (int sig : k_crash_signals) {
        ::sigaction(sig, &action, nullptr);
    }
    std::atexit([] { kill_all_child_groups(); });
}

// Long on purpose: one poll loop whose every turn drains both pipes, reaps,
// and looks at the deadline and the flag, in that order.
ChildRun run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                   Clock::duration deadline, const CancelFlag& cancel) {
    ChildRun run;
    Pipe out;
    Pipe err;
    if (!out.open() || !err.open()) {
        return run;
    }
    const SpawnArgs spawn(program, args);
    std::size_t slot = 0;
    pid_t pid = 0;
    {
        const DeferrableSignalsBlocked blocked;
        // Marked before the end is looked at: an ending program either sees
        // this start and waits for it, or this start sees the end.
        StartSlot start;
        if (!start.held() || g_ending.load() ||
            !spawn_child(spawn, out.write.get(), err.write.get(), g_spawned[start.index()])) {
            return run;
        }
        slot = start.index();
        pid = g_spawned[slot];
        start.record(pid);
    }
    ChildGuard child(pid, slot);
    const auto due = Clock::now() + deadline;
    out.write.reset();
    err.write.reset();
    ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);

    bool out_open = true;
    bool err_open = true;
    for (;;) {
        // The output is looked at before the deadline, so a run that has
        // finished by the time the deadline is tested counts as finished.
        if (!out_open && !err_open && child.exited()) {
            run.status = child.end();
            run.end = ChildEnd::exited;
            return run;
        }
        const auto now = Clock::now();
        if (now >= due) {
            run.end = ChildEnd::deadline;
            return run;
        }
        if (is_cancelled(cancel)) {
            run.end = ChildEnd::cancelled;
            return run;
        }
        // With both pipes closed only the exit is awaited, which has no
        // descriptor here: look again soon.
        const auto slice = out_open || err_open ? k_cancel_poll : std::chrono::milliseconds(5);
        const auto wait = std::min<Clock::duration>(due - now, slice);
        std::array<pollfd, 2> fds{};
        nfds_t count = 0;
        if (out_open) {
            fds[count++] = {out.read.get(), POLLIN, 0};
        }
        if (err_open) {
            fds[count++] = {err.read.get(), POLLIN, 0};
        }
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        if (::poll(fds.data(), count, ms) < 0 && errno != EINTR) {
            return run;
        }
        for (auto [fd, open, into] : {std::tuple{out.read.get(), &out_open, &run.out},
                                      std::tuple{err.read.get(), &err_open, &run.err}}) {
            if (!*open) {
                continue;
            }
            switch (drain(fd, *into)) {
            case Drained::more:
                break;
            case Drained::ended:
                *open = false;
                break;
            case Drained::failed:
                run.end = ChildEnd::start_failed;
                return run;
            case Drained::too_much:
                run.end = ChildEnd::too_much_output;
                return run;
            }
        }
    }
}

} // namespace twk
