/*
 * Runs look_up_video against shell scripts that stand in for the engine, and checks its answers,
 * repeat runs, cache entries and cancelling. A test installs a script through the fixture, looks
 * up an id, then compares the result with the recorded calls, one per run. The calls file grows
 * across look-ups, so tests that count runs in a loop remove it first. The last test uses the
 * cache alone, with no process.
 */
#include "engine/engine.hpp"
#include "engine/engine_runner.hpp"
#include "engine/video_lookup.hpp"
#include "support/engine_fixture.hpp"
#include "support/youtube_answer.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace twk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::EngineHome;

const std::string k_id = "aqz-KE-bpKQ";
// Compared as one whole line, so a change to the order or value of an argument has to be made here
// too. The "--" ends the options, so what follows is read as an address.
const std::string k_args = "-J --no-playlist --no-warnings --no-check-formats --socket-timeout 20 "
                           "-- https://www.youtube.com/watch?v=aqz-KE-bpKQ";

class VideoLookup : public ::testing::Test {
protected:
    // An engine that prints `answer` on the runs numbered from `from` on and
    // fails with `stderr_text` before that.
    void engine_answering(const std::string& answer, int from = 1,
                          const std::string& stderr_text = "") {
        // The counter gives each installed script its own answer file, so a later install does not
        // overwrite an earlier one's text.
        const auto file = home.root() / ("answer" + std::to_string(++m_answers));
        test::write_file_cloexec(file, answer);
        // The script takes its run number from the lines in the calls file, so the current call
        // must be recorded before this body starts. Both paths and stderr_text sit inside single
        // quotes and must not contain one. Printing through '%s' keeps percent signs in the
        // message literal.
        home.install_engine("n=$(wc -l < '" + home.calls_file().string() + "')\nif [ $n -ge " +
                            std::to_string(from) + " ]; then cat '" + file.string() +
                            "'; exit 0; fi\nprintf '%s' '" + stderr_text + "' >&2\nexit 1\n");
    }
    // Success would begin at run 1000, far beyond the three runs a look-up makes here, so the
    // empty answer is never printed.
    void engine_failing(const std::string& stderr_text) { engine_answering("", 1000, stderr_text); }
    // An engine that prints `out` and `stderr_text` on every run.
    void engine_printing(const std::string& out, const std::string& stderr_text) {
        const auto file = home.root() / ("answer" + std::to_string(++m_answers));
        test::write_file_cloexec(file, out);
        // The script ends with the status of printf, normally 0, so such a run has to be judged by
        // what it printed, not by its exit code.
        home.install_engine("cat '" + file.string() + "'\nprintf '%s' '" + stderr_text + "' >&2\n");
    }

    // Declared before engine, so the home exists when the engine is built and is destroyed after
    // it.
    EngineHome home;
    const std::shared_ptr<Engine> engine = test::test_engine();

private:
    int m_answers = 0;
};

TEST_F(VideoLookup, AnswerIsChosenCachedAndAskedWithTheAgreedArguments) {
    engine_answering(test::k_youtube_answer);
    // Taken before the look-up, so a time stamp from an earlier moment would fail the check below.
    const auto before = Clock::now();
    auto info = look_up_video(*engine, k_id);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(home.calls(), std::vector<std::string>{k_args});
    EXPECT_EQ(info->qualities.size(), 8u);
    EXPECT_EQ(info->qualities.front().p, 2160u);
    EXPECT_GE(info->looked_up_at, before);

    const auto cached = engine->cache().fresh(k_id);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->title, info->title);
    EXPECT_EQ(cached->looked_up_at, info->looked_up_at);
    EXPECT_EQ(cached->qualities.size(), 8u);
}

TEST_F(VideoLookup, ASecondLookUpReplacesTheCacheEntry) {
    engine_answering(test::k_youtube_answer);
    auto first = look_up_video(*engine, k_id);
    ASSERT_TRUE(first);
    Json changed = Json::parse(test::k_youtube_answer);
    changed["title"] = "Renamed";
    engine_answering(changed.dump());
    // The entry from the first look-up is still fresh, yet this call must run the engine again and
    // bring back the new title.
    auto second = look_up_video(*engine, k_id);
    ASSERT_TRUE(second);
    const auto cached = engine->cache().fresh(k_id);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->title, "Renamed");
    EXPECT_EQ(cached->looked_up_at, second->looked_up_at);
    EXPECT_GE(cached->looked_up_at, first->looked_up_at);

    // A failed look-up leaves the entry as it was.
    engine_failing("ERROR: [youtube] aqz-KE-bpKQ: Private video");
    EXPECT_FALSE(look_up_video(*engine, k_id));
    EXPECT_EQ(engine->cache().fresh(k_id)->title, "Renamed");
}

TEST_F(VideoLookup, CausesThatDoNotPassEndAfterOneRun) {
    struct Case {
        std::string stderr_text;
        std::string message;
    };
    const Case cases[] = {
        {"ERROR: [youtube] x: Private video. Sign in if you have been granted access",
         "This video is private."},
        {"ERROR: [youtube] x: Video unavailable. This video has been removed by the uploader",
         "This video is not available any more."},
        {"ERROR: [youtube] x: Sign in to confirm your age",
         "This video is age-restricted. "
         "YouTube only shows it to signed-in adults."},
    };
    for (const auto& c : cases) {
        // Clears the count from the previous case, which would otherwise make this one read 2.
        // Removing a file that does not exist is no error, so the first pass works too.
        std::filesystem::remove(home.calls_file());
        engine_failing(c.stderr_text);
        auto info = look_up_video(*engine, k_id);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error(), c.message);
        EXPECT_EQ(home.calls().size(), 1u) << c.stderr_text;
    }
}

TEST_F(VideoLookup, PassingTroubleIsAskedAgainAfterTwoSeconds) {
    // Run 1 fails with a trouble that may pass and run 2 prints the answer, so exactly one wait
    // lies between them.
    engine_answering(test::k_youtube_answer, 2,
                     "ERROR: Unable to connect: Connection reset by peer");
    const auto start = Clock::now();
    auto info = look_up_video(*engine, k_id);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(home.calls().size(), 2u);
    EXPECT_GE(Clock::now() - start, 2s);
}

TEST_F(VideoLookup, ThreeRunsWithWaitsThenTheLastMessage) {
    engine_failing("ERROR: HTTP Error 429: Too Many Requests");
    const auto start = Clock::now();
    auto info = look_up_video(*engine, k_id);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "YouTube is limiting your internet connection right now. Wait a few "
                            "minutes (or restart your router) and try again.");
    EXPECT_EQ(home.calls().size(), 3u);
    // Three runs have two waits between them. With 2 seconds for the first, as in the test above,
    // about 6 remain for the second. Only a lower bound is checked, since the runs take time
    // themselves.
    EXPECT_GE(Clock::now() - start, 8s);
}

// An answer with `levels` arrays nested in a member the look-up never reads.
std::string answer_nesting(std::size_t levels) {
    std::string answer = test::k_youtube_answer;
    // Puts the new member first in the outer object. The trailing comma relies on another member
    // following it. The object itself is a level, so the depth is levels + 1.
    answer.insert(answer.find('{') + 1,
                  "\"deep\":" + std::string(levels, '[') + std::string(levels, ']') + ",");
    return answer;
}

TEST_F(VideoLookup, DamagedOrTooDeepAnswersAreUnusableRuns) {
    const std::string answer = test::k_youtube_answer;
    const std::string cases[] = {
        std::string(50'000'000, '['),
        // 128 levels with the answer's own object.
        answer_nesting(127),
        answer.substr(0, answer.size() / 2),
    };
    for (const std::string& out : cases) {
        std::filesystem::remove(home.calls_file());
        // A cause that is not worth another run: one run, its message.
        engine_printing(out, "ERROR: [youtube] x: Private video");
        auto info = look_up_video(*engine, k_id);
        ASSERT_FALSE(info) << out.substr(0, 40);
        EXPECT_EQ(info.error(), "This video is private.");
        EXPECT_EQ(home.calls().size(), 1u);
    }

    // 126 arrays and the object make 127 levels, the deepest that is accepted, and the qualities
    // come out as without the extra member.
    engine_answering(answer_nesting(126));
    auto info = look_up_video(*engine, k_id);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->qualities.size(), 8u);
}

TEST_F(VideoLookup, LiveVideosEndAtOnceAndAreNotCached) {
    Json live = Json::parse(test::k_youtube_answer);
    // The id changes along with the status, so the answer matches the id asked for, and the
    // missing cache entry is looked up under that same id.
    live["id"] = "liveliveliv";
    live["live_status"] = "is_live";
    engine_answering(live.dump());
    auto info = look_up_video(*engine, "liveliveliv");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "This is a live stream. It can be downloaded after it ends.");
    EXPECT_EQ(home.calls().size(), 1u);
    EXPECT_FALSE(engine->cache().fresh("liveliveliv"));
}

TEST_F(VideoLookup, EngineFailuresEndAtOnce) {
    // No script is installed yet, so the engine cannot start.
    auto missing = look_up_video(*engine, k_id);
    EXPECT_EQ(missing.error(), k_engine_start_failed);

    // exec replaces the shell with sleep, so ending the process ends the sleep itself and leaves
    // no child behind. The limit of 1s is far below the 60 seconds.
    home.install_engine("exec sleep 60\n");
    const auto quick = test::test_engine(test::no_engine_sources(), 1s);
    auto slow = look_up_video(*quick, k_id);
    EXPECT_EQ(slow.error(), k_engine_too_slow);
    // The failed start recorded no call, and the slow run was not repeated.
    EXPECT_EQ(home.calls().size(), 1u);
}

TEST_F(VideoLookup, CancellingDuringTheWaitStopsAtOnce) {
    // A passing trouble, so a second run would follow after two seconds.
    const auto ended = home.root() / "ended";
    // The marker file is created after the error is written, just before the exit, so the flag
    // goes up as the first run ends or during the wait that follows.
    home.install_engine("printf 'ERROR: HTTP Error 429' >&2\n: > '" + ended.string() +
                        "'\nexit 1\n");
    auto cancel = make_cancel_flag();
    std::thread raiser([&] {
        while (!std::filesystem::exists(ended)) {
            std::this_thread::sleep_for(5ms);
        }
        cancel->store(true);
    });
    auto info = look_up_video(*engine, k_id, cancel);
    // Must come before the ASSERT, which may return early: destroying a thread that is still
    // joinable terminates the program.
    raiser.join();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), k_cancelled);
    EXPECT_EQ(home.calls().size(), 1u);
}

TEST_F(VideoLookup, AnIdThatIsNotAVideoIdNeverReachesTheEngine) {
    // This script would answer successfully, so the failures below must come from the id check.
    // "../../etc/p" has eleven characters and fails on its alphabet, not on its length.
    engine_answering(test::k_youtube_answer);
    for (const std::string id : {"", "short", "aqz-KE-bpK&", "aqz-KE-bpKQX", "../../etc/p"}) {
        auto info = look_up_video(*engine, id);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error(), "YouTube didn't give this video. Try again in a moment.");
    }
    EXPECT_TRUE(home.calls().empty());
}

TEST(LookupCacheTest, EntriesAreFreshForFewerThanThreeHours) {
    LookupCache cache;
    VideoInfo info;
    info.id = "cachecache1";
    info.looked_up_at = Clock::now();
    cache.put(info);
    // Passing the time explicitly tests the limit without waiting. Three hours are 10800 seconds:
    // one nanosecond less is still fresh, exactly 10800 is not.
    const auto t = info.looked_up_at;
    EXPECT_TRUE(cache.fresh("cachecache1", t));
    EXPECT_TRUE(cache.fresh("cachecache1", t + 10800s - 1ns));
    EXPECT_FALSE(cache.fresh("cachecache1", t + 10800s));
    EXPECT_FALSE(cache.fresh("cachecache2", t));
}

} // namespace
} // namespace twk
