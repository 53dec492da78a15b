/*
 * Drives the download, cancel and save-settings commands against a job runner whose single slot is
 * held by the fixture, so queued jobs stay put until a test cancels them or raises the limit.
 * Answers come back through the call's callback, while a job's progress reaches the recording
 * shell as events and may arrive later. Tests therefore check answers at once, but wait for the
 * end event before expecting an end state. Jobs that were queued are cancelled and awaited before
 * their test ends.
 */
#include "main/commands/jobs.hpp"
#include "main/dispatcher.hpp"
#include "support/jobs_fixture.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace twk {
namespace {

using namespace std::chrono_literals;

// The download and cancel commands against a job runner of the test's own
// whose one slot is taken: every job waits, and none reaches the network.
class JobCommands : public ::testing::Test {
protected:
    void SetUp() override {
        m_state.settings->with([](Settings& s) { s.parallel = 1; });
    }

    // Works for commands that answer before they return, because the callback writes to a local
    // that is gone afterwards. A command that stays silent yields the error "no answer" instead of
    // an empty optional.
    Result<Json> call(void (*command)(const ShellHandle&, const AppState&, const Call&),
                      const char* name, Json args) {
        std::optional<Result<Json>> answer;
        const Call call(name, std::move(args), [&](Result<Json> r) { answer = std::move(r); });
        command(m_shell, m_state, call);
        return answer.value_or(Result<Json>(error("no answer")));
    }

    std::vector<std::uint64_t> download(const Json& items) {
        const auto answer = call(&download_command, "download", {{"items", items}, {"p", 720}});
        EXPECT_TRUE(answer.ok()) << answer.error();
        return answer.ok() ? answer->get<std::vector<std::uint64_t>>()
                           : std::vector<std::uint64_t>{};
    }

    std::optional<std::string> end_state(std::uint64_t id) {
        return test::end_state(m_shell->events(), id);
    }

    test::EngineHome m_home;
    AppState m_state = test::jobs_app_state("https://127.0.0.1:9/nothing");
    // Built from the runner in m_state, so it must be declared after it. Members are destroyed in
    // reverse order, which ends this one while m_state still exists.
    const test::OccupiedSlot m_slot{*m_state.jobs};
    std::shared_ptr<test::RecordingShell> m_shell = std::make_shared<test::RecordingShell>();
};

TEST_F(JobCommands, ItemsWithoutAnElevenByteVideoAreSkipped) {
    const Json list = Json::parse(R"([
        {"video": "abcdefghijk", "title": 5},
        {"video": "abcdefghij"},
        "abcdefghijk",
        {"video": 12345678901},
        {"video": "\u00e9bcdefghij", "title": "Named"}
    ])");
    // Two of the five items pass: the first in spite of its numeric title, and the last because
    // its accented letter takes two bytes in UTF-8, so ten characters make 2 + 9 = 11 bytes.
    const auto ids = download(list);
    ASSERT_EQ(ids.size(), 2u) << list.dump();
    // Skipped items use up no id, so the two accepted ones are neighbours.
    EXPECT_EQ(ids[1], ids[0] + 1);
    const auto more = download(Json::array({{{"video", "anyVideo100"}, {"title", "t"}}}));
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0], ids[1] + 1);
    EXPECT_TRUE(download(Json::array()).empty());

    for (auto id : {ids[0], ids[1], more[0]}) {
        m_state.jobs->cancel(id);
    }
    ASSERT_TRUE(test::wait_for_end(*m_shell, {ids[0], ids[1], more[0]}));
    for (auto id : {ids[0], ids[1], more[0]}) {
        // Cancelled while waiting: one event and no "reading".
        EXPECT_EQ(test::job_events(m_shell->events(), id).size(), 1u);
        EXPECT_EQ(end_state(id), "cancelled");
        EXPECT_FALSE(m_state.jobs->table().contains(id));
    }
}

TEST_F(JobCommands, DownloadChecksItsArguments) {
    // This call lacks p and the next has items that are no list; neither may leave a job in the
    // queue.
    EXPECT_FALSE(call(&download_command, "download", {{"items", Json::array()}}).ok());
    EXPECT_FALSE(call(&download_command, "download", {{"items", 5}, {"p", 720}}).ok());
    EXPECT_EQ(m_state.jobs->queue().waiting(), 0u);
}

TEST_F(JobCommands, SavingARaisedParallelLimitStartsTheNextWaitingJob) {
    const auto ids = download(Json::array(
        {{{"video", "anyVideo100"}, {"title", "t"}}, {{"video", "anyVideo101"}, {"title", "t"}}}));
    ASSERT_EQ(ids.size(), 2u);
    std::optional<Result<Json>> saved;
    // Raising the limit from 1 to 2 must wake the queue by itself, with no running job ending
    // first.
    const Call save("save_settings", {{"patch", {{"parallel", 2}}}},
                    [&](Result<Json> r) { saved = std::move(r); });
    ASSERT_TRUE(dispatch_command(m_shell, m_state, save));
    ASSERT_TRUE(saved && saved->ok());
    // The slot beside the occupied one goes to the lower id.
    EXPECT_TRUE(m_shell->wait_until([&](const std::vector<Json>& events) {
        return !test::job_events(events, ids[0]).empty();
    }));
    EXPECT_EQ(test::job_events(m_shell->events(), ids[0]).front()["state"], "reading");
    for (auto id : ids) {
        m_state.jobs->cancel(id);
    }
    EXPECT_TRUE(test::wait_for_end(*m_shell, ids));
}

TEST_F(JobCommands, CancelCommandChecksItsArgumentsFirst) {
    const auto ids = download(Json::array({{{"video", "anyVideo100"}, {"title", "t"}}}));
    ASSERT_EQ(ids.size(), 1u);
    std::vector<Result<Json>> answers;
    auto run = [&](Json args) { answers.push_back(call(&cancel_command, "cancel", args)); };
    // The valid id stands before the bad one, which shows that the whole list is checked before
    // anything is cancelled.
    run({{"ids", {ids[0], -1}}});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].ok());
    EXPECT_TRUE(m_state.jobs->table().contains(ids[0]));
    // A cancel started by mistake would report a little later, so it gets 300 ms to show itself.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(end_state(ids[0]));

    run({{"ids", Json::array()}});
    // An id that belongs to no job is passed over, and the valid one beside it is still cancelled.
    run({{"ids", {ids[0], 999'999'999}}});
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_TRUE(answers[1].ok() && answers[1].value().is_null());
    EXPECT_TRUE(answers[2].ok() && answers[2].value().is_null());
    ASSERT_TRUE(test::wait_for_end(*m_shell, ids));
    EXPECT_EQ(end_state(ids[0]), "cancelled");
}

} // namespace
} // namespace twk
