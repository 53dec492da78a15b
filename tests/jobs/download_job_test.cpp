/*
 * Checks one download job from its look-up to its history entry by calling download_video
 * directly, without a job queue. A scripted engine names streams on a local media server, and a
 * recording shell keeps the events the job emits; the tests compare those with the returned
 * result, the save folder and the history. Smaller tests cover the pieces a job relies on: quality
 * labels, free file names and the removal of temporary files. Jobs change the process-wide clock
 * offset and fill the engine's look-up cache, so both are renewed where a later case could be
 * affected.
 */
#include "engine/video_lookup.hpp"
#include "fetch/stream_download.hpp"
#include "history/history.hpp"
#include "jobs/download_job.hpp"
#include "jobs/job_queue.hpp"
#include "jobs/temp_sweep.hpp"
#include "support/jobs_fixture.hpp"
#include "util/clock.hpp"

#include <cmath>
#include <ctime>
#include <gtest/gtest.h>
#include <thread>

namespace twk {
namespace {

using namespace std::chrono_literals;
using test::MediaServer;

// The rate is compared with 45 before it is rounded: 45.0 adds nothing, while 45.01 adds "45".
// Halves go to the even number, so 46.5 gives 46 and 47.5 gives 48. A rate that is not a number
// fails the comparison and adds nothing.
TEST(QualityLabel, ShowsTheFrameRateAboveFortyFiveRoundedHalfToEven) {
    struct Case {
        std::uint32_t p;
        double fps;
        const char* label;
    };
    const Case cases[] = {
        {1080, 30.0, "1080p"}, {1080, 59.94, "1080p60"}, {2160, 50.0, "2160p50"},
        {720, 45.0, "720p"},   {720, 47.95, "720p48"},   {720, 46.5, "720p46"},
        {720, 47.5, "720p48"}, {720, 45.01, "720p45"},   {144, NAN, "144p"},
        {0, 30.0, "0p"},
    };
    for (const auto& c : cases) {
        Quality q;
        q.p = c.p;
        q.fps = c.fps;
        EXPECT_EQ(quality_label(q), c.label) << c.p << " at " << c.fps;
    }
}

class FreeNames : public ::testing::Test {
protected:
    // Writes the file to be moved under the same name on each call. A successful move takes it
    // away, so a test can call this again for its next file.
    std::filesystem::path source(const std::string& content = "data") {
        const auto path = m_dir / ".twk-source";
        test::write_text(path, content);
        return path;
    }
    test::TempDir m_dir;
};

// The first file gets the plain name and numbering starts at 2. The contents are compared to show
// that the second move did not overwrite the first file.
TEST_F(FreeNames, TakesTheFirstFreeNumber) {
    auto first = move_to_free_name(source("one"), m_dir.path(), "Intro [1080p60]");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (m_dir / "Intro [1080p60].mp4").string());
    auto second = move_to_free_name(source("two"), m_dir.path(), "Intro [1080p60]");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (m_dir / "Intro [1080p60] (2).mp4").string());
    EXPECT_EQ(test::read_text(*first), "one");
    EXPECT_EQ(test::read_text(*second), "two");
    EXPECT_FALSE(std::filesystem::exists(m_dir / ".twk-source"));
}

// A check that follows links would report this name as free, since the target does not exist. The
// link has to count as taken and stay in place.
TEST_F(FreeNames, ADanglingLinkStillHoldsItsName) {
    std::filesystem::create_symlink(m_dir / "nowhere", m_dir / "Clip [720p].mp4");
    auto moved = move_to_free_name(source(), m_dir.path(), "Clip [720p]");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, (m_dir / "Clip [720p] (2).mp4").string());
    EXPECT_TRUE(std::filesystem::is_symlink(m_dir / "Clip [720p].mp4"));
}

// The plain name and the numbers 2 to 999 make 999 taken names. Giving up must leave the source
// where it is, so that the finished download is not lost.
TEST_F(FreeNames, GivesUpAfterNineHundredNinetyNine) {
    test::write_text(m_dir / "Clip [720p].mp4", "");
    for (int n = 2; n <= 999; ++n) {
        test::write_text(m_dir / ("Clip [720p] (" + std::to_string(n) + ").mp4"), "");
    }
    const auto src = source();
    EXPECT_EQ(move_to_free_name(src, m_dir.path(), "Clip [720p]").error(),
              "disk: too many files with this name");
    EXPECT_TRUE(std::filesystem::exists(src));
    // With 999 free again the same source moves there, which shows that the last number is itself
    // allowed.
    std::filesystem::remove(m_dir / "Clip [720p] (999).mp4");
    EXPECT_EQ(*move_to_free_name(src, m_dir.path(), "Clip [720p]"),
              (m_dir / "Clip [720p] (999).mp4").string());
}

// The text after "disk: " is the system's message for the error that the move met.
TEST_F(FreeNames, AMissingSourceIsADiskError) {
    EXPECT_EQ(move_to_free_name(m_dir / "gone", m_dir.path(), "X").error(),
              "disk: No such file or directory");
}

// The list deletes its files when it is destroyed, at the end of the inner block. "b" does not
// exist, and that must not keep "c" from being deleted.
TEST(TempFilesList, DeletesWhatExistsAndIgnoresTheRest) {
    test::TempDir dir;
    test::write_text(dir / "a", "x");
    test::write_text(dir / "c", "x");
    { TempFiles files({dir / "a", dir / "b", dir / "c"}); }
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    EXPECT_FALSE(std::filesystem::exists(dir / "c"));
}

// A shell that raises the job's cancel flag when it is told of a state.
class CancellingShell : public test::RecordingShell {
public:
    // Takes a copy of the job's handle to its flag, so raising it here is seen by the running job.
    CancellingShell(CancelFlag flag, std::string state)
        : m_flag(std::move(flag)), m_state(std::move(state)) {}
    // The flag goes up before the event is recorded and before emit returns, so the job meets the
    // cancellation right after announcing that state. This makes the moment exact without any
    // waiting.
    Status emit(std::string_view event, std::string payload) override {
        if (Json::parse(payload).value("state", "") == m_state) {
            m_flag->store(true);
        }
        return RecordingShell::emit(event, std::move(payload));
    }

private:
    CancelFlag m_flag;
    std::string m_state;
};

// Holds a job that is ready to run. Tests change the one part they are about, such as the shell,
// the quality or the engine's answer, and then call download_video.
class DownloadJob : public test::JobFixture {
protected:
    void SetUp() override {
        test::serve_media_fixtures(m_server);
        // The probe answers with an empty body and a date two hours ahead, so a clock offset taken
        // from it can be told from the usual value near zero.
        MediaServer::File probe;
        probe.body = std::make_shared<const std::string>();
        probe.headers = {{"Date", http_date(std::time(nullptr) + 7200)}};
        m_server.serve("/generate_204", probe);
        m_server.start();
        Settings settings = default_settings();
        // Neither folder of this path is created here, so a job that succeeds has had to make
        // both.
        settings.folder = (m_dir / "saved" / "videos").string();
        settings.connections = 4;
        // The job and the test hold the same guarded settings, so a change made through m_settings
        // reaches a job that is already set up.
        m_settings = std::make_shared<Guarded<Settings>>(settings);
        m_job.id = 900;
        m_job.video = m_id;
        m_job.title = "Page title";
        m_job.p = 1080;
        m_job.cancel = make_cancel_flag();
        m_job.shell = m_shell;
        m_job.client = test::test_client();
        m_job.settings = m_settings;
        m_job.engine = test::test_engine();
        m_job.probe_url = m_server.url("/generate_204");
    }

    // A date header with the present time brings the offset back to about zero, since jobs leave
    // it set for the whole process.
    void TearDown() override { update_clock_offset({{"date", http_date(std::time(nullptr))}}); }

    // An engine record with an empty look-up cache, for the next case.
    void fresh_engine() { m_job.engine = test::test_engine(); }

    // Formats a time as an HTTP date in GMT: 0 becomes "Thu, 01 Jan 1970 00:00:00 GMT". gmtime_r
    // fills the caller's structure and so shares no static buffer with other threads.
    static std::string http_date(std::time_t t) {
        char text[64];
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return text;
    }

    // Describes separate picture and sound streams with their true sizes, which the job adds up
    // for its total. The default title holds a colon and a slash, so the file name has to differ
    // from it: "Intro: Part/1" is saved as "Intro Part 1".
    nlohmann::json joined_answer(const std::string& title = "Intro: Part/1") {
        const auto& media = test::MediaFixtures::instance();
        return test::video_answer(
            m_id, title,
            {test::answer_format("136", m_server.url("/video"), media.video().size(), "avc1.64001f",
                                 "none", "mp4", "720p"),
             test::answer_format("140", m_server.url("/audio"), media.audio().size(), "none",
                                 "mp4a.40.2", "m4a", "medium")});
    }

    nlohmann::json muxed_answer() {
        return test::video_answer(
            m_id, "Muxed",
            {test::answer_format("18", m_server.url("/muxed"),
                                 test::MediaFixtures::instance().muxed().size(), "avc1.42001E",
                                 "mp4a.40.2", "mp4", "360p")});
    }

    std::filesystem::path folder() const { return m_dir / "saved" / "videos"; }

    // Gives the job's states in order. Unique removes repeats that stand next to each other, so a
    // run of progress reports becomes one.
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (auto& e : m_shell->events()) {
            if (e["type"] == "job") {
                out.push_back(e.contains("speed") ? "progress" : e["state"].get<std::string>());
            }
        }
        // Progress ticks depend on speed; keep one mark where they were.
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

    // Names the temporary files still in the save folder. The folder must exist, because the
    // iterator throws when it does not.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (auto& entry : std::filesystem::directory_iterator(folder())) {
            const auto name = entry.path().filename().string();
            if (name.rfind(".twk-", 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    }

    std::size_t look_ups() const { return m_home.look_ups(); }

    const std::string m_id = "dlJob100001";
    SharedSettings m_settings;
    Job m_job;
};

TEST_F(DownloadJob, JoinsTheStreamsNamesTheFileAndRecordsIt) {
    test::install_answering_engine(m_home, {joined_answer()});
    const auto result = download_video(m_job);
    ASSERT_TRUE(result) << result.error();

    const auto expected_file = folder() / "Intro Part 1 [720p].mp4";
    EXPECT_EQ(result->file, expected_file.string());
    EXPECT_EQ(result->quality, "720p");
    EXPECT_EQ(result->size, std::filesystem::file_size(expected_file));
    EXPECT_GT(result->seconds, 0.0);
    EXPECT_EQ(test::probe_streams(expected_file), "video,audio");
    EXPECT_TRUE(leftovers().empty());

    std::vector<Json> events;
    for (auto& e : m_shell->events()) {
        if (e["type"] == "job") {
            events.push_back(e);
        }
    }
    // A varying number of progress reports may come before the last event, so the checks use the
    // first, the second and the last position.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().dump(), R"({"id":900,"state":"reading","type":"job"})");
    const auto& first = events[1];
    const auto& media = test::MediaFixtures::instance();
    EXPECT_EQ(first["state"], "downloading");
    EXPECT_EQ(first["title"], "Intro: Part/1");
    EXPECT_EQ(first["channel"], "Loopback Channel");
    EXPECT_EQ(first["quality"], "720p");
    EXPECT_EQ(first["duration"], 2.0);
    // The total covers both streams and is announced before any byte is counted.
    EXPECT_EQ(first["total"], media.video().size() + media.audio().size());
    EXPECT_EQ(first["got"], 0);
    // "joining" is the last state that download_video announces itself; it reports success through
    // its return value.
    EXPECT_EQ(events.back().dump(), R"({"id":900,"state":"joining","type":"job"})");

    const auto history = history_load();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["video"], m_id);
    // The history keeps the title as it was looked up, while the file path carries the cleaned
    // name.
    EXPECT_EQ(history[0]["title"], "Intro: Part/1");
    EXPECT_EQ(history[0]["channel"], "Loopback Channel");
    EXPECT_EQ(history[0]["quality"], "720p");
    EXPECT_EQ(history[0]["file"], expected_file.string());
    EXPECT_EQ(history[0]["size"], result->size);

    // The probe's date header set the clock offset (two hours ahead).
    EXPECT_NEAR(static_cast<double>(clock_offset()), 7200.0, 5.0);
    // The probe and every media request went out as a browser.
    for (auto& r : m_server.requests()) {
        EXPECT_EQ(r.user_agent, k_browser_user_agent) << r.path;
    }
}

// The date arrives with the headers, so an error status, a broken body or a stalled one must not
// stop it from being used, nor make the download fail.
TEST_F(DownloadJob, TheProbeTakesTheDateOfAnyAnswerWithoutReadingItsBody) {
    struct Case {
        const char* name;
        MediaServer::Fault fault;
    };
    MediaServer::Fault refused;
    refused.status = 503;
    MediaServer::Fault broken_body;
    broken_body.drop_after = 10;
    MediaServer::Fault headers_only;
    headers_only.status = 200;
    headers_only.stall_after = 0;
    headers_only.stall_for = 2s;
    const Case cases[] = {
        {"an error status", refused},
        {"a body that breaks off", broken_body},
        {"headers and then nothing", headers_only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_engine();
        test::install_answering_engine(m_home, {joined_answer()});
        // Sets the offset back to about zero, so a value left by the previous case cannot satisfy
        // this one.
        update_clock_offset({{"date", http_date(std::time(nullptr))}});
        MediaServer::File probe;
        probe.body = std::make_shared<const std::string>(MediaServer::pattern(100000));
        // The probe's date is 90 minutes behind, which gives an offset of -5400 seconds. The 5
        // seconds allowed below cover the time the job takes.
        probe.headers = {{"Date", http_date(std::time(nullptr) - 5400)}};
        // The fault is copied into the script, because the server keeps the script and calls it
        // later, from outside this loop.
        probe.script = [fault = c.fault](const MediaServer::Request&) { return fault; };
        m_server.serve("/generate_204", probe);
        const auto result = download_video(m_job);
        ASSERT_TRUE(result) << result.error();
        EXPECT_NEAR(static_cast<double>(clock_offset()), -5400.0, 5.0);
    }
}

TEST_F(DownloadJob, FormatEighteenIsMovedWithoutJoining) {
    test::install_answering_engine(m_home, {muxed_answer()});
    // 480 is asked for and 360p is all there is, so the lower quality is taken and named in the
    // file.
    m_job.p = 480;
    const auto result = download_video(m_job);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->file, (folder() / "Muxed [360p].mp4").string());
    EXPECT_TRUE(test::read_text(result->file) == test::MediaFixtures::instance().muxed());
    // The joiner would have rewritten the file; it is the served bytes.
    const auto seen = states();
    EXPECT_EQ(seen.front(), "reading");
    // The state "joining" is announced even though this format has nothing to join.
    EXPECT_EQ(seen.back(), "joining");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadJob, ATakenNameGetsANumber) {
    test::install_answering_engine(m_home, {joined_answer("Intro")});
    std::filesystem::create_directories(folder());
    test::write_text(folder() / "Intro [720p].mp4", "older download");
    const auto result = download_video(m_job);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->file, (folder() / "Intro [720p] (2).mp4").string());
    EXPECT_EQ(test::read_text(folder() / "Intro [720p].mp4"), "older download");
}

// Linux allows 255 bytes in a name, and the ending " [720p].mp4" takes 11. 59 emoji of 4 bytes
// make 247 with it, and 79 characters of 3 bytes make 248. Adding " (999)" gives 253 and 254,
// which still fit, while one more character in either title would give 257.
TEST_F(DownloadJob, NamesFromHostileTitlesFitLinuxAndSurviveTheNextStart) {
    const auto repeat = [](const std::string& piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) {
            out += piece;
        }
        return out;
    };
    const std::string emoji = "\U0001F600";
    const std::string cjk = "\u65e5";
    struct Case {
        std::string title;
        std::string file;
    };
    const Case cases[] = {
        {".twk-1-1", "twk-1-1 [720p].mp4"},
        {repeat(emoji, 300), repeat(emoji, 59) + " [720p].mp4"},
        {repeat(cjk, 125), repeat(cjk, 79) + " [720p].mp4"},
        {"evil\u202Egpj.exe", "evilgpj.exe [720p].mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fresh_engine();
        test::install_answering_engine(m_home, {joined_answer(c.title)});
        const auto result = download_video(m_job);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->file, (folder() / c.file).string());
        // A title that kept its leading dot would look like one of the job's temporary files.
        // Sweeping right after the download shows that the saved video is not taken for one.
        sweep_temporary_files(folder().string());
        EXPECT_TRUE(std::filesystem::exists(result->file));
    }
}

TEST_F(DownloadJob, ASaveFolderHoldingAZeroByteIsRefused) {
    test::install_answering_engine(m_home, {joined_answer()});
    m_settings->with(
        [&](Settings& s) { s.folder = folder().string() + std::string("\0/elsewhere", 11); });
    const auto result = download_video(m_job);
    EXPECT_EQ(result.error(), "disk: Invalid argument");
    EXPECT_FALSE(std::filesystem::exists(folder()));
}

// The looked-up title is empty, so the name comes from the title the job was given.
TEST_F(DownloadJob, AnEmptyLookedUpTitleFallsBackToThePageTitle) {
    test::install_answering_engine(m_home, {joined_answer("")});
    const auto result = download_video(m_job);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->file, (folder() / "Page title [720p].mp4").string());
}

// Three hours are 10800 seconds. An entry aged 10799 is used without a look-up, and one of exactly
// 10800 is already too old and causes one.
TEST_F(DownloadJob, TheLookUpCacheServesEntriesYoungerThanThreeHours) {
    test::install_answering_engine(m_home, {joined_answer("Fresh")});
    struct Case {
        std::chrono::seconds age;
        std::size_t look_ups;
    };
    for (const Case c : {Case{10799s, 0}, Case{10800s, 1}}) {
        SCOPED_TRACE(c.age.count());
        fresh_engine();
        test::install_answering_engine(m_home, {joined_answer("Fresh")});
        // The record of engine calls is removed so that the count starts from zero in both cases.
        std::filesystem::remove(m_home.calls_file());
        auto info = read_engine_answer(joined_answer("Cached")).info;
        ASSERT_TRUE(info);
        // The entry is made old by moving its look-up time back, so the test does not have to
        // wait.
        info->looked_up_at = std::chrono::steady_clock::now() - c.age;
        m_job.engine->cache().put(*info);
        const auto result = download_video(m_job);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(look_ups(), c.look_ups);
        // The two sources carry different titles, so the file name tells which of them the job
        // used.
        EXPECT_NE(result->file.find(c.look_ups == 0 ? "Cached" : "Fresh"), std::string::npos);
    }
}

TEST_F(DownloadJob, CancelledWhileItLooksUp) {
    // The engine holds its answer back for 30 seconds, which leaves ample time for the
    // cancellation to arrive during the look-up.
    test::install_answering_engine(m_home, {joined_answer()}, 30.0);
    std::thread cancel([this] {
        // Waits until the engine has recorded a call, so the flag cannot go up before the look-up
        // has begun.
        while (look_ups() == 0) {
            std::this_thread::sleep_for(10ms);
        }
        m_job.cancel->store(true);
    });
    const auto result = download_video(m_job);
    // The thread is joined before the checks; destroying one that can still be joined would end
    // the program.
    cancel.join();
    EXPECT_EQ(result.error(), "cancelled");
    EXPECT_EQ(states(), std::vector<std::string>{"reading"});
}

TEST_F(DownloadJob, CancelledDuringTheDownloadOrTheJoinLeavesNoFiles) {
    for (const char* state : {"downloading", "joining"}) {
        SCOPED_TRACE(state);
        fresh_engine();
        auto shell = std::make_shared<CancellingShell>(m_job.cancel, state);
        m_job.shell = shell;
        // The same flag serves both turns, so the one raised in the first has to be lowered before
        // the second.
        m_job.cancel->store(false);
        test::install_answering_engine(m_home, {joined_answer()});
        const auto result = download_video(m_job);
        EXPECT_EQ(result.error(), "cancelled");
        EXPECT_TRUE(leftovers().empty());
        EXPECT_FALSE(std::filesystem::exists(folder() / "Intro Part 1 [720p].mp4"));
        // A cancelled job must leave no trace in the history either, even when both streams were
        // already complete.
        EXPECT_TRUE(history_load().empty());
    }
}

TEST_F(DownloadJob, AJoinThatCannotSaveShowsTheJoinersOwnText) {
    test::install_answering_engine(m_home, {joined_answer()});
    // A folder where the joined file goes makes the joiner's save fail.
    std::filesystem::create_directories(job_temp_path(folder(), m_job.id, ".out"));
    auto result = download_video(m_job);
    ASSERT_FALSE(result);
    const std::string text = "Could not save the file: Is a directory";
    EXPECT_EQ(result.error(), text);
    // The joiner's text is already fit for the user and must pass through unchanged. It is
    // compared above first, since take_error moves it out of the result.
    EXPECT_EQ(user_error_text(std::move(result).take_error()), text);
}

// The cases run in this order on one fixture: the second points the save folder somewhere
// unusable, and the third has to set it back before it can reach the media error.
TEST_F(DownloadJob, FailuresComeBackAsTheirTexts) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"look-up refused",
         [&] { m_home.install_engine("echo 'ERROR: Private video' >&2\nexit 1\n"); },
         "This video is private."},
        {"save folder blocked by a file",
         [&] {
             test::install_answering_engine(m_home, {joined_answer()});
             test::write_text(m_dir / "blocked", "");
             // The path runs through a plain file, so creating the folder fails with the system's
             // "Not a directory".
             m_settings->with([&](Settings& s) { s.folder = (m_dir / "blocked" / "x").string(); });
         },
         "disk: Not a directory"},
        {"media gone",
         [&] {
             m_settings->with([&](Settings& s) { s.folder = folder().string(); });
             auto answer = joined_answer();
             // The picture's URL names a path that is not served, while the sound is still
             // available. One failing stream is enough to fail the job.
             answer["formats"][0]["url"] = m_server.url("/missing");
             test::install_answering_engine(m_home, {answer});
         },
         "network"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine record keeps an answer cached by an earlier case from standing in for this
        // case's look-up.
        fresh_engine();
        c.arrange();
        const auto result = download_video(m_job);
        EXPECT_EQ(result.error(), c.error);
    }
}

} // namespace
} // namespace twk
