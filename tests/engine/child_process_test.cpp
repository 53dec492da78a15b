// No engine run outlives its bounds: its output is capped, and every
// process group it started dies with the program, however the program ends.

#include "engine/child_process.hpp"
#include "engine/engine_runner.hpp"
#include "support/engine_fixture.hpp"
#include "support/headless_session.hpp"
#include "support/processes.hpp"

#include <atomic>
#include <csignal>
#include <dlfcn.h>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>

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

namespace twk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

    std::vector<pid_t> pids() const {
        std::vector<pid_t> out;
        std::istringstream in(test::read_text(pids_file()));
        for (pid_t pid = 0; in >> pid;) {
            out.push_back(pid);
        }
        return out;
    }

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

// When a crash comes: once the engine runs, on the program's main thread,
// or while the engine is being started, on the thread that starts it.
enum class When { running, starting };

// A program that crashes while its engine runs, forked from the test: it
// starts an engine that leaves a child of its own, waits until both run,
// then crashes. How it crashed (its wait status) is returned, and the two
// engine processes in `engine`. The signal `ignored` (0 for none) is ignored
// from the program's start, as a parent may have left it.
int crash_with_engine_running(const fs::path& dir, int ignored, const std::function<void()>& crash,
                              std::vector<pid_t>& engine, When when = When::running) {
    constexpr int k_no_engine = 90;
    constexpr int k_lived_on = 91;
    const fs::path pids = dir / "pids";
    const pid_t program = ::fork();
    if (program == 0) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        if (ignored != 0) {
            ::signal(ignored, SIG_IGN);
        }
        kill_child_groups_at_exit();
        const std::function<void()> crash_while_starting = [&] {
            if (!test::wait_for_file(pids)) {
                ::_exit(k_no_engine);
            }
            crash();
        };
        if (when == When::starting) {
            g_while_starting.store(&crash_while_starting);
        }
        std::thread([&] {
            run_child("/bin/sh",
                      {"-c", "sleep 300 & echo $$ $! > '" + pids.string() + ".new' && mv '" +
                                 pids.string() + ".new' '" + pids.string() + "'; wait"},
                      600s);
        }).detach();
        if (!test::wait_for_file(pids)) {
            ::_exit(k_no_engine);
        }
        if (when == When::running) {
            crash();
        } else {
            // The crash is the starting thread's to bring.
            std::this_thread::sleep_for(60s);
        }
        ::_exit(k_lived_on);
    }
    int status = 0;
    for (int i = 0; i < 6000 && ::waitpid(program, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    if (::waitpid(program, &status, WNOHANG) == 0) {
        ::kill(program, SIGKILL);
        ::waitpid(program, &status, 0);
    }
    std::istringstream in(test::read_text(pids));
    for (pid_t pid = 0; in >> pid;) {
        engine.push_back(pid);
    }
    return status;
}

// Both engine processes are gone (any left are killed, to spare the next
// case), and the program ended by the signal `sig`.
void expect_engine_gone_and_ended_by(const std::vector<pid_t>& engine, int status, int sig) {
    ASSERT_EQ(engine.size(), 2u);
    for (pid_t pid : engine) {
        const bool gone = test::gone_soon(pid);
        EXPECT_TRUE(gone) << "engine process " << pid << " outlived the program";
        if (!gone) {
            ::kill(pid, SIGKILL);
        }
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig) << strsignal(WTERMSIG(status));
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
        std::vector<pid_t> engine;
        const int status = crash_with_engine_running(dir.path(), c.ignored, c.crash, engine);
        expect_engine_gone_and_ended_by(engine, status, c.sig);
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
        std::vector<pid_t> engine;
        const int status =
            crash_with_engine_running(dir.path(), 0, c.crash, engine, When::starting);
        expect_engine_gone_and_ended_by(engine, status, c.sig);
    }
}

} // namespace
} // namespace twk
