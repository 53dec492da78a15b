#include "engine/child_process.hpp"
#include "engine/engine_runner.hpp"
#include "support/engine_fixture.hpp"
#include "support/processes.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace twk {
namespace {

using namespace std::chrono_literals;
using test::EngineHome;
using test::gone_soon;
using test::process_alive;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;

pid_t read_pid(const std::filesystem::path& file) {
    return std::stoi(read_text(file));
}

class EngineRunner : public ::testing::Test {
protected:
    EngineHome home;
    const std::shared_ptr<Engine> engine = test::test_engine();
    // The same engine with a deadline of a second.
    const std::shared_ptr<Engine> quick = test::test_engine(test::no_engine_sources(), 1s);
};

TEST_F(EngineRunner, NonZeroExitIsAnOutputWithItsBytesUntouched) {
    home.install_engine("printf 'out\\n'\nprintf 'ERROR: bad \\377\\376 bytes' >&2\nexit 3\n");
    auto run = run_engine(*engine, {"-J"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status, 3u);
    EXPECT_EQ(run->stdout_bytes, "out\n");
    EXPECT_EQ(run->stderr_bytes, "ERROR: bad \xff\xfe bytes");
}

TEST_F(EngineRunner, ArgumentsArriveOneByOneUnchanged) {
    home.install_engine("printf '%s\\0' \"$@\"\n");
    const std::vector<std::string> args = {"-J",        "a b", "",   "$HOME",          "x;rm -rf /",
                                           "\"q\" 'q'", "*",   "--", "\u65e5\u672c\n2"};
    auto run = run_engine(*engine, args);
    ASSERT_TRUE(run) << run.error();
    std::string expected;
    for (const auto& a : args) {
        expected += a;
        expected += '\0';
    }
    EXPECT_EQ(run->stdout_bytes, expected);
}

TEST_F(EngineRunner, StandardInputIsTheNullDevice) {
    // A child that read the test's own input would block here.
    home.install_engine("cat\necho done\n");
    auto run = run_engine(*engine, {});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->stdout_bytes, "done\n");
}

TEST_F(EngineRunner, MegabytesOnBothPipesArriveWhole) {
    home.install_engine("head -c 6000000 /dev/zero | tr '\\0' a &\n"
                        "head -c 3000000 /dev/zero | tr '\\0' b >&2\nwait\n");
    auto run = run_engine(*engine, {});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->stdout_bytes, std::string(6000000, 'a'));
    EXPECT_EQ(run->stderr_bytes, std::string(3000000, 'b'));
}

TEST_F(EngineRunner, MissingOrBrokenEngineFailsToStart) {
    auto missing = run_engine(*engine, {"-U"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "The download engine could not start. Open Settings and press \u201cRepair\u201d.");

    test::write_file_cloexec(home.engine(), "MZ this is no program", 0755);
    auto broken = run_engine(*engine, {"-U"});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), k_engine_start_failed);

    test::write_file_cloexec(home.engine(), "#!/bin/sh\necho hi\n", 0644);
    auto not_executable = run_engine(*engine, {"-U"});
    ASSERT_FALSE(not_executable);
    EXPECT_EQ(not_executable.error(), k_engine_start_failed);
}

TEST_F(EngineRunner, DeadlineKillsTheEngineAndEverythingItStarted) {
    const auto pids = home.root() / "pids";
    home.install_engine("sleep 60 &\necho $! > '" + (pids.string() + ".child") + "'\necho $$ > '" +
                        pids.string() + "'\nwait\n");
    const auto start = std::chrono::steady_clock::now();
    auto run = run_engine(*quick, {"-J"});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "YouTube is taking too long to answer. Check your internet connection.");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(process_alive(read_pid(pids)));
    EXPECT_TRUE(gone_soon(read_pid(pids.string() + ".child")));
}

TEST_F(EngineRunner, AGrandchildHoldingThePipesIsWaitedForUntilTheDeadline) {
    // The engine exits but leaves a process that keeps its output open: the
    // run is not finished until both pipes end, so the deadline decides.
    home.install_engine("sleep 60 &\necho started\n");
    auto run = run_engine(*quick, {});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), k_engine_too_slow);
}

TEST_F(EngineRunner, RaisingTheCancelFlagKillsTheEngine) {
    const auto pid_file = home.root() / "pid";
    home.install_engine("echo $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
    auto cancel = make_cancel_flag();
    std::thread raiser([&] {
        while (!std::filesystem::exists(pid_file) || read_text(pid_file).empty()) {
            std::this_thread::sleep_for(10ms);
        }
        cancel->store(true);
    });
    auto run = run_engine(*engine, {"-J"}, cancel);
    raiser.join();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), k_cancelled);
    EXPECT_FALSE(process_alive(read_pid(pid_file)));
}

TEST(EnginePath, LivesUnderTheDataFolderWhenNoDataBaseIsSet) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
    ScopedEnv data("XDG_DATA_HOME", "");
    ScopedEnv home("HOME", "");
    EXPECT_EQ(engine_exe_path(), dir / "config/Tarnwick/Tarnwick/engine/yt-dlp");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "config/Tarnwick/Tarnwick/engine"));
    EXPECT_FALSE(engine_present());
}

TEST(EnginePath, UsesTheXdgDataHome) {
    TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
    EXPECT_EQ(engine_exe_path(), dir / "data/Tarnwick/engine/yt-dlp");
    test::write_file_cloexec(engine_exe_path(), "x");
    EXPECT_TRUE(engine_present());
}

TEST(RunChild, ReportsTheSignalThatEndedAChild) {
    const auto run = run_child("/bin/sh", {"-c", "kill -TERM $$"}, 10s);
    EXPECT_EQ(run.end, ChildEnd::exited);
    EXPECT_EQ(run.status, 128 + SIGTERM);
}

} // namespace
} // namespace twk
