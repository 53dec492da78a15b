// No engine run outlives its bounds: its output is capped, and every
// process group it started dies with the program, however the program ends.

#include "engine/child_process.hpp"
#include "engine/engine_runner.hpp"
#include "support/engine_fixture.hpp"
#include "support/headless_session.hpp"
#include "support/processes.hpp"

#include <csignal>
#include <gtest/gtest.h>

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

} // namespace
} // namespace twk
