// No engine run outlives its bounds: its output is capped, and every
// process group it started dies with the program, however the program ends.

#include "engine/child_process.hpp"
#include "engine/engine_runner.hpp"
#include "support/engine_fixture.hpp"
#include "support/headless_session.hpp"
#include "support/processes.hpp"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <dlfcn.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <utility>

// What a test does on a starting thread while its start is under way: the
// child exists, and the program has not yet recorded it.
std::atomic<const std::function<void()>*> g_while_starting{nullptr};

// This test program's posix_spawn: the system's, then, when a test asks,
// the test's own step inside the start it holds.
extern "C" int posix_spawn(pid_t* __restrict pid, const char* __restrict path,
                           const posix_spawn_file_actions_t* __restrict actions,
                           const posix_spawnattr_t* __restrict attr, char* const argv[],
                           char* const envp[]) {
    using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                          const posix_spawnattr_t*, char* const*, char* const*);
    static const auto system_spawn = reinterpret_cast<Spawn>(::dlsym(RTLD_NEXT, "posix_spawn"));
    const int rc = system_spawn(pid, path, actions, attr, argv, envp);
    if (const auto* step = g_while_starting.exchange(nullptr); step != nullptr && rc == 0) {
        (*step)();
    }
    return rc;
}

// What a test does on a starting thread before the start has marked its
// slot: the start asks for its thread's id to mark it with.
thread_local const std::function<void()>* t_before_marking = nullptr;

// This test program's gettid: the test's step, when one is due on this
// thread, then the system's answer.
extern "C" pid_t gettid() noexcept {
    if (const auto* step = std::exchange(t_before_marking, nullptr); step != nullptr) {
        (*step)();
    }
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

namespace twk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(EngineOutput, MoreThanSixtyFourMebibytesOnOneStreamFailsAndKillsTheEngine) {
    test::EngineHome home;
    const auto engine = test::test_engine();
    const auto pid_file = home.root() / "pid";
    struct Case {
        const char* name;
        std::string script;
    };
    const Case cases[] = {
        {"stdout", "exec cat /dev/zero\n"},
        {"stderr", "exec cat /dev/zero >&2\n"},
        {"one byte over", "exec head -c 67108865 /dev/zero\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        home.install_engine("echo $$ > '" + pid_file.string() + "'\n" + c.script);
        const auto run = run_engine(*engine, {"-J"});
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error(), k_engine_start_failed);
        EXPECT_FALSE(test::process_alive(std::stoi(test::read_text(pid_file))));
    }

    home.install_engine("head -c 67108864 /dev/zero\n");
    const auto at_limit = run_engine(*engine, {"-J"});
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(at_limit->stdout_bytes.size(), k_child_output_limit);
}

TEST(RunChild, WhatTheChildLeftBehindDiesWhenItsRunEnds) {
    test::TempDir dir;
    const auto pid_file = dir / "pid";
    const auto run =
        run_child("/bin/sh",
                  {"-c", "sleep 300 >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'"}, 10s);
    EXPECT_EQ(run.end, ChildEnd::exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(test::gone_soon(std::stoi(test::read_text(pid_file))));
}

// The process ids written in `file`, in order.
std::vector<pid_t> read_pids(const fs::path& file) {
    std::vector<pid_t> pids;
    std::istringstream in(test::read_text(file));
    for (pid_t pid = 0; in >> pid;) {
        pids.push_back(pid);
    }
    return pids;
}

// An engine whose every run starts two children of its own and waits.
class ProgramEnd : public ::testing::Test {
protected:
    void SetUp() override {
        m_home.install_engine("sleep 300 & echo $! >> '" + pids_file().string() +
                              "'\n"
                              "sleep 300 & echo $! >> '" +
                              pids_file().string() +
                              "'\n"
                              "echo $$ >> '" +
                              pids_file().string() + "'\nwait\n");
    }

    // Nothing of a failed run outlives the test.
    void TearDown() override {
        for (pid_t pid : m_seen) {
            ::kill(pid, SIGKILL);
        }
    }

    fs::path pids_file() const { return m_home.root() / "pids"; }

    std::vector<pid_t> pids() const { return read_pids(pids_file()); }

    // Starts the headless program, whose start-up check runs the engine
    // ("-U"), and waits until the engine and its children run.
    std::unique_ptr<test::HeadlessSession> start_with_engine_running() {
        auto session = std::make_unique<test::HeadlessSession>(m_home.env());
        EXPECT_TRUE(session->call("get_state").contains("ok"));
        for (int i = 0; i < 3000 && pids().size() < 3; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(pids().size(), 3u);
        for (pid_t pid : pids()) {
            m_seen.push_back(pid);
            EXPECT_TRUE(test::process_alive(pid));
        }
        return session;
    }

    void expect_all_gone() {
        for (pid_t pid : pids()) {
            EXPECT_TRUE(test::gone_soon(pid)) << pid;
        }
    }

    test::EngineHome m_home;
    std::vector<pid_t> m_seen;
};

TEST_F(ProgramEnd, AtTheEndOfInputNoEngineProcessIsLeft) {
    auto session = start_with_engine_running();
    EXPECT_EQ(session->finish(), 0);
    expect_all_gone();
}

TEST_F(ProgramEnd, OnATerminationSignalNoEngineProcessIsLeft) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        fs::remove(pids_file());
        auto session = start_with_engine_running();
        session->signal(sig);
        EXPECT_EQ(session->finish(), -1) << "ended by the signal";
        expect_all_gone();
    }
}

// Exit codes of the programs the tests fork, for what went wrong in them.
constexpr int k_no_engine = 90;
constexpr int k_lived_on = 91;
constexpr int k_never_held = 92;
constexpr int k_went_on = 93;
constexpr int k_went_otherwise = 94;

std::string ending(int status) {
    if (WIFSIGNALED(status)) {
        return std::string("ended by ") + strsignal(WTERMSIG(status));
    }
    switch (WEXITSTATUS(status)) {
    case k_no_engine:
        return "its engine never ran";
    case k_lived_on:
        return "it lived on after its crash";
    case k_never_held:
        return "its start never came to the test's hold";
    case k_went_on:
        return "its start went on after its end, and the engine ran";
    case k_went_otherwise:
        return "what came before its end went otherwise";
    default:
        return "exit code " + std::to_string(WEXITSTATUS(status));
    }
}

// Long enough for any forked program that works, even on a loaded machine;
// one that hangs fails in seconds, not minutes.
constexpr auto k_forked_bound = 15s;

// The wait status of a program forked from the test; nothing when it was
// still running after k_forked_bound, and then it is killed.
std::optional<int> wait_forked(pid_t program) {
    const auto due = Clock::now() + k_forked_bound;
    int status = 0;
    while (::waitpid(program, &status, WNOHANG) == 0) {
        if (Clock::now() >= due) {
            ::kill(program, SIGKILL);
            ::waitpid(program, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
    return status;
}

std::string still_running() {
    return "still running " + std::to_string(k_forked_bound.count()) + " s after it started";
}

template <typename Pred> bool wait_until(Pred holds, Clock::duration bound) {
    const auto due = Clock::now() + bound;
    while (!holds()) {
        if (Clock::now() >= due) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A number a forked program writes for the test: memory both share.
class Shared {
public:
    Shared()
        : m_value(static_cast<std::atomic<std::int64_t>*>(
              ::mmap(nullptr, sizeof(std::atomic<std::int64_t>), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {
        if (m_value == MAP_FAILED) {
            std::abort();
        }
        m_value->store(0);
    }
    ~Shared() { ::munmap(m_value, sizeof(*m_value)); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    std::atomic<std::int64_t>& operator*() { return *m_value; }

private:
    std::atomic<std::int64_t>* m_value;
};

// An engine that leaves a child of its own: both ids go to `pids` at once,
// the engine's first.
std::vector<std::string> engine_leaving_a_child(const fs::path& pids) {
    return {"-c", "sleep 300 & echo $$ $! > '" + pids.string() + ".new' && mv '" + pids.string() +
                      ".new' '" + pids.string() + "'; wait"};
}

// Fails the test for each of `pids` that still runs after a while; those are
// killed, to spare what follows.
void expect_gone(const std::vector<pid_t>& pids) {
    const auto alive = [&] {
        return std::any_of(pids.begin(), pids.end(),
                           [](pid_t pid) { return test::process_alive(pid); });
    };
    wait_until([&] { return !alive(); }, 5s);
    for (pid_t pid : pids) {
        if (test::process_alive(pid)) {
            ADD_FAILURE() << "engine process " << pid << " outlived the program";
            ::kill(pid, SIGKILL);
        }
    }
}

// When a crash comes: once the engine runs, on the program's main thread,
// or while the engine is being started, on the thread that starts it.
enum class When { running, starting };

struct Crash {
    // The program's wait status; nothing when it had to be killed.
    std::optional<int> status;
    // The engine and its child.
    std::vector<pid_t> engine;
    // From the crash to the program's end; nothing when no crash came.
    std::optional<Clock::duration> to_end;
};

// A program that crashes while its engine runs, forked from the test: it
// starts an engine that leaves a child of its own, waits until both run,
// then crashes. The signal `ignored` (0 for none) is ignored from the
// program's start, as a parent may have left it.
Crash crash_with_engine_running(const fs::path& dir, int ignored,
                                const std::function<void()>& crash, When when = When::running) {
    const fs::path pids = dir / "pids";
    Shared crashed_at;
    const pid_t program = ::fork();
    if (program == 0) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        if (ignored != 0) {
            ::signal(ignored, SIG_IGN);
        }
        kill_child_groups_at_exit();
        const auto note_and_crash = [&] {
            *crashed_at = Clock::now().time_since_epoch().count();
            crash();
        };
        const std::function<void()> crash_while_starting = [&] {
            if (!test::wait_for_file(pids)) {
                ::_exit(k_no_engine);
            }
            note_and_crash();
        };
        if (when == When::starting) {
            g_while_starting.store(&crash_while_starting);
        }
        std::thread([&] { run_child("/bin/sh", engine_leaving_a_child(pids), 600s); }).detach();
        if (!test::wait_for_file(pids)) {
            ::_exit(k_no_engine);
        }
        if (when == When::running) {
            note_and_crash();
        } else {
            // The crash is the starting thread's to bring, and it ends the
            // program at once; this is only the bound of a failure.
            std::this_thread::sleep_for(5s);
        }
        ::_exit(k_lived_on);
    }
    Crash out;
    out.status = wait_forked(program);
    const auto ended = Clock::now();
    if (const std::int64_t at = *crashed_at; at != 0) {
        out.to_end = ended - Clock::time_point(Clock::duration(at));
    }
    out.engine = read_pids(pids);
    return out;
}

// Both engine processes are gone, and the program ended by the signal `sig`
// as soon as the crash came.
void expect_engine_gone_and_ended_by(const Crash& crash, int sig) {
    ASSERT_EQ(crash.engine.size(), 2u);
    expect_gone(crash.engine);
    ASSERT_TRUE(crash.status) << still_running();
    ASSERT_TRUE(WIFSIGNALED(*crash.status)) << ending(*crash.status);
    EXPECT_EQ(WTERMSIG(*crash.status), sig) << strsignal(WTERMSIG(*crash.status));
    ASSERT_TRUE(crash.to_end) << "no crash came";
    // Half of the 2 s an end gives a start under way on another thread: a
    // crash has no such start to wait for.
    EXPECT_LT(*crash.to_end, 1s)
        << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(*crash.to_end).count()
        << " ms after the crash";
}

void breakpoint_trap() {
#if defined(__x86_64__) || defined(__i386__)
    // What GLib's g_error runs.
    __asm__ volatile("int3");
#else
    ::raise(SIGTRAP);
#endif
}

void illegal_instruction() {
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("ud2");
#else
    ::raise(SIGILL);
#endif
}

void read_null() {
    volatile int* volatile nowhere = nullptr;
    (void)*nowhere;
}

TEST(ProgramCrash, NoEngineProcessOutlivesACrashAndTheCrashStillEndsTheProgram) {
    test::TempDir dir;
    const fs::path empty = dir / "empty";
    test::write_text(empty, "");
    struct Case {
        const char* name;
        int sig;
        std::function<void()> crash;
        int ignored = 0;
    };
    const Case cases[] = {
        {"abort", SIGABRT, [] { std::abort(); }},
        {"abort with SIGABRT ignored from the start", SIGABRT, [] { std::abort(); }, SIGABRT},
        {"breakpoint trap", SIGTRAP, breakpoint_trap},
        {"SIGTRAP raised", SIGTRAP, [] { ::raise(SIGTRAP); }},
        {"null read", SIGSEGV, read_null},
        {"null read on another thread", SIGSEGV, [] { std::thread(read_null).join(); }},
        {"SIGSEGV sent, no fault", SIGSEGV, [] { ::kill(::getpid(), SIGSEGV); }},
        {"read past the end of a mapped file", SIGBUS,
         [&empty] {
             const int fd = ::open(empty.c_str(), O_RDONLY);
             void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
             if (map != MAP_FAILED) {
                 (void)*static_cast<volatile char*>(map);
             }
         }},
        {"integer division by zero", SIGFPE,
         [] {
             volatile int one = 1;
             volatile int zero = 0;
             volatile int quotient = one / zero;
             (void)quotient;
         }},
        {"illegal instruction", SIGILL, illegal_instruction},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "pids");
        expect_engine_gone_and_ended_by(crash_with_engine_running(dir.path(), c.ignored, c.crash),
                                        c.sig);
    }
}

// A start can't finish while a handler runs on its own thread, so a crash
// there must end the child the start has just made, and not wait for it.
TEST(ProgramCrash, ACrashOnTheThreadStartingTheEngineEndsThatEngineToo) {
    test::TempDir dir;
    const auto to_this_thread = [](int sig) {
        return [sig] { ::pthread_kill(::pthread_self(), sig); };
    };
    struct Case {
        const char* name;
        int sig;
        std::function<void()> crash;
    };
    const Case cases[] = {
        {"SIGSEGV sent", SIGSEGV, to_this_thread(SIGSEGV)},
        {"SIGBUS sent", SIGBUS, to_this_thread(SIGBUS)},
        {"SIGILL sent", SIGILL, to_this_thread(SIGILL)},
        {"SIGFPE sent", SIGFPE, to_this_thread(SIGFPE)},
        {"null read", SIGSEGV, read_null},
        {"illegal instruction", SIGILL, illegal_instruction},
        {"abort", SIGABRT, [] { std::abort(); }},
        // These wait until the start is done, then end it as usual.
        {"SIGTERM sent", SIGTERM, to_this_thread(SIGTERM)},
        {"SIGTRAP raised", SIGTRAP, [] { ::raise(SIGTRAP); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "pids");
        expect_engine_gone_and_ended_by(
            crash_with_engine_running(dir.path(), 0, c.crash, When::starting), c.sig);
    }
}

// Where a program's end finds a start on another thread.
enum class Held {
    // Before the start has marked its slot: the end can't see the start, so
    // the start must see the end.
    before_marking,
    // Its child made, not yet recorded: the end waits for the record.
    child_made,
};

// A program, forked from the test, that ends while another of its threads
// starts an engine, the start held at `where` until the end has begun and
// had a moment (an end that waits for the start is waiting then, one that
// doesn't is over). The program lives on until the start is over, as a
// program does a moment after its end.
[[noreturn]] void end_while_starting(const fs::path& pids, Held where) {
    enum Phase { starting, held, ending, ended };
    std::atomic<int> phase{starting};
    std::atomic<bool> start_over{false};
    const std::function<void()> hold = [&] {
        if (where == Held::child_made && !test::wait_for_file(pids)) {
            ::_exit(k_no_engine);
        }
        phase = held;
        wait_until([&] { return phase >= ending; }, 10s);
        wait_until([&] { return phase == ended; }, 200ms);
    };
    std::thread([&] {
        if (where == Held::before_marking) {
            t_before_marking = &hold;
        } else {
            g_while_starting.store(&hold);
        }
        run_child("/bin/sh", engine_leaving_a_child(pids), 600s);
        start_over = true;
    }).detach();
    if (!wait_until([&] { return phase == held; }, 10s)) {
        ::_exit(k_never_held);
    }
    phase = ending;
    kill_all_child_groups();
    phase = ended;
    ::_exit(wait_until([&] { return start_over.load(); }, 5s) ? 0 : k_went_on);
}

TEST(ProgramEndAndStarts, AnEndWhileAnotherThreadIsStartingAnEngineLeavesNoEngine) {
    const std::pair<const char*, Held> cases[] = {
        {"held before it marks its slot", Held::before_marking},
        {"held once its child exists", Held::child_made},
    };
    for (const auto& [name, where] : cases) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        const fs::path pids = dir / "pids";
        const pid_t program = ::fork();
        if (program == 0) {
            end_while_starting(pids, where);
        }
        const auto status = wait_forked(program);
        expect_gone(read_pids(pids));
        ASSERT_TRUE(status) << still_running();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << ending(*status);
        if (where == Held::before_marking) {
            EXPECT_FALSE(fs::exists(pids)) << "an engine started after the end";
        }
    }
}

// A start whose copy of its arguments finds no memory: the address space is
// capped below what the copy needs. Whether the start threw for it.
bool start_out_of_memory() {
    const std::vector<std::string> args(1, std::string(std::size_t{64} << 20, 'x'));
    rlimit before{};
    ::getrlimit(RLIMIT_AS, &before);
    const auto mapped = static_cast<rlim_t>(std::stoull(test::read_text("/proc/self/statm"))) *
                        static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlimit capped{mapped + (rlim_t{16} << 20), before.rlim_max};
    if (::setrlimit(RLIMIT_AS, &capped) != 0) {
        return false;
    }
    bool threw = false;
    try {
        run_child("/bin/true", args, 10s);
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    ::setrlimit(RLIMIT_AS, &before);
    return threw;
}

// Every start over, however it went, leaves an end nothing to wait for.
TEST(ProgramEndAndStarts, AnEndWithNoStartUnderWayEndsAtOnce) {
    test::TempDir dir;
    test::write_text(dir / "not-runnable", "#!/bin/sh\n");
    struct Case {
        const char* name;
        // Run on a thread of its own before the end; whether it went as meant.
        std::function<bool()> before;
    };
    const Case cases[] = {
        {"no start ever", [] { return true; }},
        {"an engine run that is over",
         [] { return run_child("/bin/true", {}, 10s).end == ChildEnd::exited; }},
        {"a start of a missing program",
         [&] { return run_child(dir / "missing", {}, 10s).end == ChildEnd::start_failed; }},
        {"a start of a file that may not run",
         [&] { return run_child(dir / "not-runnable", {}, 10s).end == ChildEnd::start_failed; }},
#ifndef __SANITIZE_ADDRESS__
        // The sanitizer's allocator ends the program where it would throw.
        {"a start that runs out of memory", start_out_of_memory},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shared took;
        const pid_t program = ::fork();
        if (program == 0) {
            bool went_as_meant = false;
            std::thread([&] { went_as_meant = c.before(); }).join();
            if (!went_as_meant) {
                ::_exit(k_went_otherwise);
            }
            const auto start = Clock::now();
            kill_all_child_groups();
            *took = (Clock::now() - start).count();
            ::_exit(0);
        }
        const auto status = wait_forked(program);
        ASSERT_TRUE(status) << still_running();
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << ending(*status);
        const auto end =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(*took));
        // Half of the 2 s an end gives a start under way on another thread.
        EXPECT_LT(end, 1s) << "the end took " << end.count() << " ms";
    }
}

} // namespace
} // namespace twk
