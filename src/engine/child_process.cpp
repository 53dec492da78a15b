#include "engine/child_process.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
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

// Owns a started child until it is reaped; a child not reaped by the time
// the owner goes is killed with its whole group, so an abandoned run never
// leaves processes behind.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : m_pid(pid) {}
    ~ChildGuard() { kill_group(); }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;

    // Reaps the child when it has exited; true then, with `status` set.
    bool try_reap(int& status) {
        int raw = 0;
        pid_t r;
        do {
            r = ::waitpid(m_pid, &raw, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r != m_pid) {
            return false;
        }
        m_pid = -1;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
    }

    void kill_group() {
        if (m_pid <= 0) {
            return;
        }
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

private:
    pid_t m_pid;
};

pid_t spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                  int out_fd, int err_fd) {
    std::vector<char*> argv;
    std::string program_text = program.string();
    argv.push_back(program_text.data());
    std::vector<std::string> arg_copies(args);
    for (auto& a : arg_copies) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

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

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Reads what is there; false on end of stream or a read error (`failed`).
bool drain(int fd, std::string& into, bool& failed) {
    std::array<char, 65536> chunk;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) {
            into.append(chunk.data(), static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < chunk.size()) {
                return true;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return true;
        }
        failed = n < 0;
        return false;
    }
}

} // namespace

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
    const pid_t pid = spawn_child(program, args, out.write.get(), err.write.get());
    if (pid <= 0) {
        return run;
    }
    ChildGuard child(pid);
    const auto due = Clock::now() + deadline;
    out.write.reset();
    err.write.reset();
    ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);

    bool out_open = true;
    bool err_open = true;
    bool failed = false;
    for (;;) {
        // The output is looked at before the deadline, so a run that has
        // finished by the time the deadline is tested counts as finished.
        if (failed) {
            run.end = ChildEnd::start_failed;
            return run;
        }
        if (!out_open && !err_open && child.try_reap(run.status)) {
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
        const int ready = ::poll(fds.data(), count, ms);
        if (ready < 0 && errno != EINTR) {
            failed = true;
            continue;
        }
        if (out_open) {
            out_open = drain(out.read.get(), run.out, failed);
        }
        if (err_open) {
            err_open = drain(err.read.get(), run.err, failed);
        }
    }
}

} // namespace twk
