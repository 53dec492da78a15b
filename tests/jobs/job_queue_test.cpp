/*
 * Checks how jobs are queued, run and reported. Plain tests cover the error sentences, the limit
 * on parallel jobs and the queue's turn rule. The runner tests start whole jobs against a loopback
 * host and a fake engine: start_jobs returns the ids, jobs take turns within the limit, and a
 * recording shell keeps the events from which order and outcome are read. The jobs run beside the
 * test, so it waits for their end events before judging the outcome, and jobs still waiting are
 * cancelled first.
 */
#include "fetch/download_errors.hpp"
#include "fetch/stream_download.hpp"
#include "jobs/job_queue.hpp"
#include "support/jobs_fixture.hpp"
#include "util/runtime.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <thread>

namespace twk {
namespace {

using namespace std::chrono_literals;
using test::MediaServer;

// The kind of the error decides, not its text: a disk error is wrapped in a sentence, while a
// plain error reading disk:No space passes through unchanged. A cancelled job has no sentence, so
// the result is empty.
TEST(UserErrorText, TurnsTheShortCodesIntoSentences) {
    struct Case {
        Error code;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {cancelled_error(), std::nullopt},
        {disk_error("No space left on device"),
         "Could not write to the save folder. Is the disk full? (No space left on device)"},
        {disk_error(""), "Could not write to the save folder. Is the disk full? ()"},
        {disk_error("too many files with this name"),
         "Could not write to the save folder. Is the disk full? (too many files with this name)"},
        {error("disk:No space"), "disk:No space"},
        {error("Disk: full"), "Disk: full"},
        {network_error(), "The internet connection was lost. Press Try again."},
        {error("network "), "network "},
        {expired_error(), "YouTube stopped the download. Press Try again."},
        {error(ErrorKind::engine, "This video is private."), "This video is private."},
        {error("Cancelled"), "Cancelled"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(user_error_text(c.code), c.text) << c.code.text;
    }
}

// The setting is forced into the range 1 to 5. Zero has to become 1, or no job could take a turn.
TEST(ParallelLimit, ZeroRunsOneAndMoreThanFiveRunFive) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1}, {1, 1}, {3, 3},
                                                             {5, 5}, {9, 5}, {UINT64_MAX, 5}};
    for (auto [setting, limit] : cases) {
        EXPECT_EQ(parallel_limit(setting), limit) << setting;
    }
}

// Ids are queued out of order to show that the lowest goes first, not the earliest added. Job 2 is
// refused while both slots are free, because job 1 still waits.
TEST(JobQueueTurns, LowestWaitingIdFirstWithinTheLimit) {
    JobQueue queue;
    const std::uint64_t a = 1, b = 2, c = 3;
    for (auto id : {c, a, b}) {
        queue.enqueue(id);
    }
    EXPECT_FALSE(queue.try_start(b, 2)); // a is lower and waits
    EXPECT_TRUE(queue.try_start(a, 2));
    EXPECT_TRUE(queue.try_start(b, 2));
    EXPECT_FALSE(queue.try_start(c, 2)); // two run
    EXPECT_TRUE(queue.try_start(c, 3));  // a raised limit takes effect at once
    // The second argument tells whether the job had started: true gives a slot back, false just
    // takes the job off the waiting list.
    queue.end(a, true);
    queue.end(b, true);
    queue.end(c, true);
    EXPECT_EQ(queue.running(), 0u);
    // Ending a job that never started leaves the count alone.
    queue.enqueue(a);
    queue.end(a, false);
    EXPECT_EQ(queue.running(), 0u);
    EXPECT_EQ(queue.waiting(), 0u);
}

// Linux lists one directory per thread under /proc/self/task. The dot entries are skipped, each
// comparison adding 0 or 1, and a directory that cannot be opened gives 0.
std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            n += entry->d_name[0] != '.';
        }
        ::closedir(dir);
    }
    return n;
}

// Jobs through a job runner of the test's own, against a loopback host and a
// fake engine, with the events kept by a recording shell.
class JobRunnerTest : public test::JobFixture {
protected:
    // The one format holds both picture and sound, so a job downloads a single stream. The
    // throttle is the body size per second, which keeps a job in its slot long enough for the
    // tests to observe it there.
    void SetUp() override {
        const auto& media = test::MediaFixtures::instance();
        MediaServer::File slow;
        slow.body = std::make_shared<const std::string>(media.muxed());
        // About a second per job.
        slow.throttle = media.muxed().size();
        m_server.serve("/muxed", slow);
        m_server.start();
        m_state = test::jobs_app_state(m_server.url("/nothing"));
        m_state.settings->with([&](Settings& s) {
            s.folder = m_dir.path().string();
            s.parallel = 2;
        });
        test::install_answering_engine(
            m_home, {test::video_answer(
                        "anyVideo", "Clip",
                        {test::answer_format("18", m_server.url("/muxed"), media.muxed().size(),
                                             "avc1.42001E", "mp4a.40.2", "mp4", "360p")})});
    }

    // The ids keep eleven characters, the length of a YouTube video id: eight letters and a number
    // from 100 to 999. Item 899 gives anyVideo999, and item 900 would repeat the first id.
    static std::vector<DownloadItem> items(std::size_t count) {
        std::vector<DownloadItem> list;
        for (std::size_t i = 0; i < count; ++i) {
            list.push_back({"anyVideo" + std::to_string(100 + i % 900), "t"});
        }
        return list;
    }

    std::vector<std::uint64_t> start(std::size_t count) {
        return runner().start_jobs(items(count), 720, m_shell, m_state);
    }

    JobRunner& runner() { return *m_state.jobs; }

    // A failed ASSERT leaves only this helper, so the calling test runs on after a timeout.
    void wait_for_end(const std::vector<std::uint64_t>& ids) {
        ASSERT_TRUE(test::wait_for_end(*m_shell, ids)) << "jobs did not end";
    }

    std::optional<std::string> end_state(std::uint64_t id) {
        return test::end_state(m_shell->events(), id);
    }

    // The position of a job's first event of `state` among all events.
    std::size_t position(std::uint64_t id, const std::string& state) {
        return position_in(m_shell->events(), id, state);
    }
    // SIZE_MAX means the event has not been seen. It is above every real position, so a missing
    // event fails a less-than check but passes a greater-than one.
    static std::size_t position_in(const std::vector<Json>& events, std::uint64_t id,
                                   const std::string& state) {
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i]["type"] == "job" && events[i]["id"] == id &&
                events[i]["state"] == state) {
                return i;
            }
        }
        return SIZE_MAX;
    }

    std::vector<Json> job_events(std::uint64_t id) {
        return test::job_events(m_shell->events(), id);
    }

    AppState m_state;
};

TEST_F(JobRunnerTest, ThreeJobsTwoAtATimeInIdOrder) {
    const auto ids = start(3);
    ASSERT_EQ(ids.size(), 3u);
    wait_for_end(ids);
    for (auto id : ids) {
        EXPECT_EQ(end_state(id), "done");
    }
    // Either of the first two jobs may end first, hence the minimum. The third can start reading
    // only after that end has freed a slot.
    const auto first_end = std::min(position(ids[0], "done"), position(ids[1], "done"));
    EXPECT_LT(position(ids[0], "reading"), first_end);
    EXPECT_LT(position(ids[1], "reading"), first_end);
    EXPECT_GT(position(ids[2], "reading"), first_end);

    // Free names for the same title and label.
    std::set<std::string> files;
    for (auto id : ids) {
        files.insert(job_events(id).back()["file"].get<std::string>());
    }
    EXPECT_EQ(files, (std::set<std::string>{(m_dir / "Clip [360p].mp4").string(),
                                            (m_dir / "Clip [360p] (2).mp4").string(),
                                            (m_dir / "Clip [360p] (3).mp4").string()}));
}

TEST_F(JobRunnerTest, ACancelledWaitingJobLetsTheNextOneTakeTheTurn) {
    m_state.settings->with([](Settings& s) { s.parallel = 1; });
    const auto ids = start(3);
    // The first job fills the only slot for about a second, so this cancel reaches the second
    // while it waits. Its single event is the cancelled one, with no reading before it.
    runner().cancel(ids[1]);
    wait_for_end(ids);
    EXPECT_EQ(end_state(ids[0]), "done");
    EXPECT_EQ(end_state(ids[1]), "cancelled");
    EXPECT_EQ(end_state(ids[2]), "done");
    EXPECT_EQ(job_events(ids[1]).size(), 1u);
    // A cancel after the end, and a second one, change nothing.
    runner().cancel(ids[1]);
    runner().cancel(ids[0]);
    EXPECT_EQ(end_state(ids[0]), "done");
}

TEST_F(JobRunnerTest, ARaisedLimitStartsTheLowestWaitingIdsAtTheNextLook) {
    // The slot has to be taken before the jobs start. With a limit of 1 it then leaves no room for
    // any of the four.
    const test::OccupiedSlot slot(runner());
    m_state.settings->with([](Settings& s) { s.parallel = 1; });
    const auto ids = start(4);
    std::this_thread::sleep_for(300ms);
    for (auto id : ids) {
        EXPECT_TRUE(job_events(id).empty()) << id;
    }
    // Two more slots beside the occupied one: the two lowest ids take them
    // as soon as the runner hears of the change (save_settings tells it).
    m_state.settings->with([](Settings& s) { s.parallel = 3; });
    runner().wake();
    m_shell->wait_until(
        [&](const std::vector<Json>& events) {
            return position_in(events, ids[0], "reading") != SIZE_MAX &&
                   position_in(events, ids[1], "reading") != SIZE_MAX;
        },
        30s);
    EXPECT_NE(position(ids[0], "reading"), SIZE_MAX);
    EXPECT_NE(position(ids[1], "reading"), SIZE_MAX);
    // Both jobs must still be running here, since an end would free a slot for the third id and
    // the checks for empty event lists could fail.
    EXPECT_FALSE(end_state(ids[0]) || end_state(ids[1]));
    EXPECT_TRUE(job_events(ids[2]).empty());
    EXPECT_TRUE(job_events(ids[3]).empty());
    for (auto id : ids) {
        runner().cancel(id);
    }
    wait_for_end(ids);
}

TEST_F(JobRunnerTest, TheEndEventsCarryTheUserSentencesAndComeAfterTheBookkeeping) {
    // A shell that looks at the table and the queue as each end event leaves.
    class Watching : public test::RecordingShell {
    public:
        // States other than the three working ones count as an end. The checks run before the
        // event reaches the recorder, so once wait_for_end has seen it the fields are filled and
        // the test can read them without the lock.
        Status emit(std::string_view event, std::string payload) override {
            const Json e = Json::parse(payload);
            const std::string state = e.value("state", "");
            if (e.value("type", "") == "job" && state != "reading" && state != "downloading" &&
                state != "joining") {
                std::lock_guard lock(m_mutex);
                still_listed =
                    still_listed || runner->table().contains(e["id"].get<std::uint64_t>());
                running_at_end.push_back(runner->queue().running());
            }
            return RecordingShell::emit(event, std::move(payload));
        }
        JobRunner* runner = nullptr;
        std::mutex m_mutex;
        bool still_listed = false;
        std::vector<std::uint64_t> running_at_end;
    };
    auto shell = std::make_shared<Watching>();
    shell->runner = &runner();
    m_shell = shell;
    m_state.settings->with([&](Settings& s) {
        s.parallel = 1;
        s.folder = (m_dir / "file-in-the-way" / "sub").string();
    });
    // A regular file stands where the save path needs a folder, so the job fails after reading
    // with the system's text for that.
    test::write_text(m_dir / "file-in-the-way", "");
    test::TempDir log_dir;
    const test::ScopedEnv log("TWK_LOG", (log_dir / "events.log").string());
    const auto ids = start(1);
    wait_for_end(ids);
    const auto events = job_events(ids[0]);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(
        events.back().dump(),
        R"x({"error":"Could not write to the save folder. Is the disk full? (Not a directory)",)x"
        R"("id":)" +
            std::to_string(ids[0]) + R"(,"state":"failed","type":"job"})");
    // Whoever receives the end event may act on it at once, so by then the job must have left the
    // table and returned its slot.
    EXPECT_FALSE(shell->still_listed);
    EXPECT_EQ(shell->running_at_end, std::vector<std::uint64_t>{0});
    // The log has the same two job lines.
    const std::string lines = test::read_text(log_dir / "events.log");
    EXPECT_NE(lines.find(R"("state":"reading")"), std::string::npos);
    EXPECT_LT(lines.find(R"("state":"reading")"), lines.find(R"("state":"failed")"));
}

TEST_F(JobRunnerTest, AFullRunLogsEveryEventInOrder) {
    test::TempDir log_dir;
    const test::ScopedEnv log("TWK_LOG", (log_dir / "events.log").string());
    const auto ids = start(1);
    wait_for_end(ids);
    std::vector<std::string> states;
    std::istringstream in(test::read_text(log_dir / "events.log"));
    for (std::string line; std::getline(in, line);) {
        const Json e = Json::parse(line.substr(line.find(' ') + 1));
        if (e["type"] == "job") {
            // Events are told apart by their fields, title before speed, and otherwise by their
            // state. Repeats in a row are folded into one, so the number of progress ticks does
            // not matter.
            const std::string state = e.contains("title")   ? "first"
                                      : e.contains("speed") ? "progress"
                                                            : e["state"].get<std::string>();
            if (states.empty() || states.back() != state) {
                states.push_back(state);
            }
        }
    }
    EXPECT_EQ(states,
              (std::vector<std::string>{"reading", "first", "progress", "joining", "done"}));
}

TEST_F(JobRunnerTest, HundredsOfWaitingJobsHoldNoThreads) {
    const test::OccupiedSlot slot(runner());
    m_state.settings->with([](Settings& s) { s.parallel = 1; });
    // The loopback server makes its thread pool once it listens; one answer
    // shows that it has.
    HttpRequest ping;
    ping.url = m_server.url("/nothing");
    ASSERT_TRUE(http_perform(*m_state.client, ping));
    const std::size_t before = thread_count();
    const auto ids = start(400);
    ASSERT_EQ(ids.size(), 400u);
    // A while of waiting. A timer or a thread per waiting job would grow the
    // runtime's pool (about 24 threads for 400 jobs); a waiting job holds
    // neither, and its turn is looked at only when something changes.
    std::size_t most = 0;
    // Twenty looks 50 ms apart cover about a second, and the peak is kept because a single reading
    // could miss a short rise. The margin of 10 allows for a few unrelated threads.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(50ms);
        most = std::max(most, thread_count());
    }
    EXPECT_LT(most, before + 10) << "threads before: " << before;
    for (auto id : ids) {
        runner().cancel(id);
    }
    wait_for_end(ids);
    // The slot stayed occupied throughout, so no job had a turn and each must end as cancelled.
    for (auto id : ids) {
        EXPECT_EQ(end_state(id), "cancelled");
    }
}

} // namespace
} // namespace twk
