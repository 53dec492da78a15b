// The main road through tarnwick-headless: look_up, download, a playable
// MP4 in the save folder and its history entry.

#include "engine/engine_manager.hpp"
#include "support/headless_session.hpp"
#include "support/jobs_fixture.hpp"
#include "util/settings.hpp"

#include <gtest/gtest.h>

namespace twk {
namespace {

using namespace std::chrono_literals;
using test::HeadlessSession;
using test::MediaServer;

// Runs whole downloads through a headless session, with a scripted engine and a local media server
// in place of the real services. SetUp prepares the home folder and the server, start() launches
// the session, and download() takes one video from look-up to its last event.
class DownloadSession : public ::testing::Test {
protected:
    // The settings and the engine are in place before a test calls start(), so the session finds
    // them when it begins. The server is started before its URLs go into the engine's answers.
    void SetUp() override {
        const auto& media = test::MediaFixtures::instance();
        test::serve_media_fixtures(m_server);
        m_server.start();
        Settings settings = default_settings();
        settings.engine_checked = today_string();
        settings.folder = m_save.path().string();
        test::write_text(m_home.config() / "settings.json", settings_file_text(settings));
        // The first video has separate picture and sound streams, marked by "none" for the missing
        // codec, so it has to be joined. The second has both in one format. The 60.0 is the frame
        // rate that turns the label 720p into 720p60.
        test::install_answering_engine(
            m_home, {test::video_answer(
                         "e2eVideo001", "Loopback clip",
                         {test::answer_format("136", m_server.url("/video"), media.video().size(),
                                              "avc1.64001f", "none", "mp4", "720p", 60.0),
                          test::answer_format("140", m_server.url("/audio"), media.audio().size(),
                                              "none", "mp4a.40.2", "m4a", "medium")}),
                     test::video_answer(
                         "e2eVideo018", "Muxed clip",
                         {test::answer_format("18", m_server.url("/muxed"), media.muxed().size(),
                                              "avc1.42001E", "mp4a.40.2", "mp4", "360p")})});
    }

    // The session gets its environment as a map, so the certificate file has to be put in it here
    // as well as in this process, where m_ca sets it. TWK_LOG names the event log that the first
    // test reads after the session has ended.
    std::unique_ptr<HeadlessSession> start() {
        auto env = m_home.env();
        env["SSL_CERT_FILE"] = test::TestHttpsServer::ca_file();
        env["TWK_LOG"] = (m_home.root() / "events.log").string();
        return std::make_unique<HeadlessSession>(env);
    }

    // Looks the video up, downloads it at `p` and waits for its end event.
    Json download(HeadlessSession& session, const std::string& id, std::uint32_t p) {
        const Json found =
            session.call("look_up", {{"url", "https://www.youtube.com/watch?v=" + id}});
        EXPECT_EQ(found["ok"]["kind"], "video") << found.dump();
        // The title "x" differs from the looked-up one, so the file names checked by the tests
        // show that the looked-up title wins.
        const Json ids =
            session.call("download", {{"items", {{{"video", id}, {"title", "x"}}}}, {"p", p}});
        EXPECT_EQ(ids["ok"].size(), 1u) << ids.dump();
        const std::uint64_t job = ids["ok"][0];
        // Progress reports are job events with the same id, so the wait has to name the three
        // states that end a job.
        auto end = session.wait_event(
            [&](const Json& e) {
                return e["type"] == "job" && e["id"] == job &&
                       (e["state"] == "done" || e["state"] == "failed" ||
                        e["state"] == "cancelled");
            },
            60s);
        EXPECT_TRUE(end);
        // After a timeout the caller gets a null value and not an empty optional, and the
        // expectation above has already recorded the failure.
        return end.value_or(Json());
    }

    // Lists a job's states in the order they were announced. Progress reports are left out because
    // their number depends on the speed of the transfer.
    std::vector<std::string> states(const HeadlessSession& session, std::uint64_t job) {
        std::vector<std::string> out;
        for (auto& e : session.events()) {
            if (e["type"] == "job" && e["id"] == job) {
                // An event with a title opens the download, one with a speed reports progress, and
                // the others are named by their state. The title is tested first, so an event with
                // both counts as the opening.
                const std::string state = e.contains("title")   ? "downloading"
                                          : e.contains("speed") ? "progress"
                                                                : e["state"].get<std::string>();
                if (state != "progress") {
                    out.push_back(state);
                }
            }
        }
        return out;
    }

    test::EngineHome m_home;
    test::TempDir m_save;
    test::ScopedEnv m_ca{"SSL_CERT_FILE", test::TestHttpsServer::ca_file()};
    MediaServer m_server;
};

TEST_F(DownloadSession, LookUpDownloadPlayableFileAndHistory) {
    auto session = start();
    // 1080 is asked for, but the best picture offered is 720p at 60 frames, so the name, the event
    // and the history all say 720p60.
    const Json done = download(*session, "e2eVideo001", 1080);
    ASSERT_EQ(done["state"], "done") << done.dump();
    const std::string file = (m_save / "Loopback clip [720p60].mp4").string();
    EXPECT_EQ(done["file"], file);
    EXPECT_EQ(done["quality"], "720p60");
    EXPECT_EQ(done["size"], std::filesystem::file_size(file));
    EXPECT_TRUE(done["seconds"].is_number());
    EXPECT_EQ(test::probe_streams(file), "video,audio");
    EXPECT_EQ(states(*session, done["id"]),
              (std::vector<std::string>{"reading", "downloading", "joining", "done"}));

    const Json history = session->call("history_list")["ok"];
    ASSERT_EQ(history.size(), 1u) << history.dump();
    EXPECT_EQ(history[0]["file"], file);
    EXPECT_EQ(history[0]["video"], "e2eVideo001");
    EXPECT_EQ(history[0]["quality"], "720p60");
    EXPECT_EQ(history[0]["exists"], true);
    // The session is ended before the folder and the log are checked, so neither can still change
    // under the checks.
    EXPECT_EQ(session->finish(), 0);

    // Nothing of the job's temporary files is left.
    for (auto& entry : std::filesystem::directory_iterator(m_save.path())) {
        // rfind with position 0 tries the very start of the name alone, so a result of 0 means
        // that the name begins with the prefix.
        EXPECT_NE(entry.path().filename().string().rfind(".twk-", 0), 0u) << entry.path();
    }
    // The event log has the job's lines in order.
    const std::string log = test::read_text(m_home.root() / "events.log");
    EXPECT_LT(log.find(R"("state":"reading")"), log.find(R"("state":"joining")"));
    EXPECT_LT(log.find(R"("state":"joining")"), log.find(R"("state":"done")"));
}

TEST_F(DownloadSession, FormatEighteenNeedsNoJoining) {
    auto session = start();
    const Json done = download(*session, "e2eVideo018", 360);
    ASSERT_EQ(done["state"], "done") << done.dump();
    const std::string file = (m_save / "Muxed clip [360p].mp4").string();
    EXPECT_EQ(done["file"], file);
    EXPECT_EQ(test::probe_streams(file), "video,audio");
    // Equal bytes show that the file was moved as served and not rewritten by the joiner.
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole videos.
    EXPECT_TRUE(test::read_text(file) == test::MediaFixtures::instance().muxed());
    EXPECT_EQ(session->call("history_list")["ok"].size(), 1u);
    EXPECT_EQ(session->finish(), 0);
}

TEST_F(DownloadSession, CancelWhileWaitingAndBadArguments) {
    auto session = start();
    // Parallel 1 and two jobs: the second waits and is cancelled there.
    session->call("save_settings", {{"patch", {{"parallel", 1}}}});
    // Three items go in and two ids come back: "short" is dropped because it is not a video id, so
    // the second id belongs to e2eVideo018.
    const Json ids = session->call(
        "download",
        {{"items", {{{"video", "e2eVideo001"}}, {{"video", "short"}}, {{"video", "e2eVideo018"}}}},
         {"p", 720}});
    ASSERT_EQ(ids["ok"].size(), 2u) << ids.dump();
    const std::uint64_t second = ids["ok"][1];
    EXPECT_EQ(session->call("cancel", {{"ids", {second}}})["ok"], nullptr);
    // Any event of the second job ends this wait, so the exact comparison below fails if the job
    // had announced "reading" before it was cancelled.
    const auto cancelled = session->wait_event(
        [&](const Json& e) { return e["type"] == "job" && e["id"] == second; }, 30s);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->dump(),
              R"({"id":)" + std::to_string(second) + R"(,"state":"cancelled","type":"job"})");

    const Json missing = session->call("download", {{"items", Json::array()}});
    EXPECT_TRUE(missing.contains("err")) << missing.dump();
    // One negative id makes the whole call fail, even though the other id in it is well formed.
    const Json negative = session->call("cancel", {{"ids", {1, -1}}});
    EXPECT_TRUE(negative.contains("err")) << negative.dump();

    // The first job must still reach "done", which shows that neither the other job's cancellation
    // nor the refused calls disturbed it.
    const std::uint64_t first = ids["ok"][0];
    EXPECT_TRUE(session->wait_event(
        [&](const Json& e) {
            return e["type"] == "job" && e["id"] == first && e["state"] == "done";
        },
        60s));
    EXPECT_EQ(session->finish(), 0);
}

} // namespace
} // namespace twk
