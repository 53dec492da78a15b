/*
 * Runs the repair command twice on one state: first with no engine installed, so it has to fetch
 * one and fails, then with a fake engine that is asked to update itself.
 */
#include "engine/engine_manager.hpp"
#include "main/commands/engine.hpp"
#include "support/engine_fixture.hpp"

#include <gtest/gtest.h>

namespace twk {
namespace {

TEST(RepairEngineCommand, AnswersNullOrTheFetchError) {
    test::EngineHome home;
    // The engine's sources are where nothing listens: the fetch fails.
    const AppState state = test::engine_app_state();
    std::vector<Result<Json>> answers;
    auto shell_handle = std::make_shared<test::RecordingShell>();
    const Call call("repair_engine", Json::object(),
                    [&](Result<Json> r) { answers.push_back(std::move(r)); });
    repair_engine_command(shell_handle, state, call);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].error(), k_engine_fetch_failed);

    // With an engine in place the repair runs it with -U, and exit code 0 makes the answer null.
    // The recorded calls hold just that run, as the first try had no engine to start.
    home.install_engine("exit 0\n");
    const Call again("repair_engine", Json::object(),
                     [&](Result<Json> r) { answers.push_back(std::move(r)); });
    repair_engine_command(shell_handle, state, again);
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[1]);
    EXPECT_EQ(*answers[1], nullptr);
    EXPECT_EQ(home.calls(), std::vector<std::string>{"-U"});
}

} // namespace
} // namespace twk
