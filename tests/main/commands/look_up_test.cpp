/*
 * Follows a look-up from the typed link to the JSON answer, with a fake engine script in place of
 * the real one. A test puts the engine's output into files, starts a session that has finished its
 * start-up check, sends a link and compares the answer, the recorded engine command lines or the
 * engine events. The command lines show how a link was normalised and how often the engine was run
 * or updated. Further tests skip the session and give read_playlist and video_answer odd values
 * directly, and the last asks get_state whether the engine is there.
 */
#include "engine/engine_manager.hpp"
#include "main/commands/look_up.hpp"
#include "support/engine_fixture.hpp"
#include "support/headless_session.hpp"
#include "support/youtube_answer.hpp"
#include "util/settings.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace twk {
namespace {

using namespace std::chrono_literals;
using test::EngineHome;
using test::HeadlessSession;

const Json k_ready = {{"type", "engine"}, {"state", "ready"}};
// Recorded command lines are compared whole, so changing an option or the order of options breaks
// these tests. The -- ends the options, so what follows can't be taken for one.
const std::string k_video_args = "-J --no-playlist --no-warnings --no-check-formats "
                                 "--socket-timeout 20 -- https://www.youtube.com/watch?v=";
const std::string k_list_args =
    "-J --flat-playlist --no-warnings --playlist-end 500 -- https://www.youtube.com";

// A home with settings stamped today (so the start-up check runs nothing)
// and a fake engine that prints the files video.json or list.json and
// stderr.txt, whichever the command line asks for.
class LookUpSession : public ::testing::Test {
protected:
    void SetUp() override {
        Settings settings = default_settings();
        settings.engine_checked = today_string();
        test::write_text(home.config() / "settings.json", settings_file_text(settings));
        const std::string dir = home.root().string();
        // Except for -U the script exits with 1 even after printing a good answer, so usable
        // output has to count in spite of the exit code. A file that wasn't given leaves the
        // output empty. In the last cat the order of redirections matters: >&2 first sends the
        // text to the real stderr, then 2>/dev/null hides cat's own complaints.
        home.install_engine("case \"$*\" in\n"
                            "  -U) exit 0 ;;\n"
                            "  *--flat-playlist*) cat '" +
                            dir +
                            "/list.json' 2>/dev/null ;;\n"
                            "  *) cat '" +
                            dir +
                            "/video.json' 2>/dev/null ;;\n"
                            "esac\n"
                            "cat '" +
                            dir +
                            "/stderr.txt' >&2 2>/dev/null\n"
                            "exit 1\n");
    }
    // The script reads these files afresh on each run, so a test may replace an answer while its
    // session is running.
    void given(const std::string& name, const std::string& content) {
        test::write_text(home.root() / name, content);
    }
    // A session whose start-up engine check has ended.
    std::unique_ptr<HeadlessSession> start() {
        auto session = std::make_unique<HeadlessSession>(home.env());
        // Waiting here puts the start-up check's ready event ahead of those from look-ups, which
        // the event checks below rely on.
        EXPECT_TRUE(session->wait_event([](const Json& e) { return e == k_ready; }));
        return session;
    }

    EngineHome home;
};

// Returns the whole reply, with the result under ok or the message under err. The timeout has to
// outlast the pauses between engine runs.
Json look_up(HeadlessSession& session, const std::string& url,
             std::chrono::milliseconds timeout = 30s) {
    return session.answer(session.send("look_up", {{"url", url}}), timeout);
}

// The answer for the realistic YouTube fixture.
Json youtube_video_answer() {
    const std::uint64_t audio = 10270016;
    Json qualities = Json::array();
    for (const auto& [p, fps, video] :
         std::vector<std::tuple<int, double, std::uint64_t>>{{2160, 60.0, 420033456},
                                                             {1440, 60.0, 190022345},
                                                             {1080, 60.0, 120034567},
                                                             {720, 60.0, 33018342},
                                                             {480, 30.0, 11802234},
                                                             {360, 30.0, 5801234},
                                                             {240, 30.0, 2801234},
                                                             {144, 30.0, 1412345}}) {
        // The size covers both streams: for 2160p, 420033456 + 10270016 = 430303472, the figure
        // the wire check looks for.
        qualities.push_back({{"p", p}, {"fps", fps}, {"size", video + audio}});
    }
    return {{"kind", "video"},
            {"id", "aqz-KE-bpKQ"},
            {"title", "Big Buck Bunny 60fps 4K \u2014 Official Blender Foundation Short Film"},
            {"channel", "Blender"},
            {"duration", 635.0},
            {"qualities", qualities}};
}

TEST_F(LookUpSession, VideoShortAndWatchLinksOfOneVideoGiveTheSameAnswer) {
    given("video.json", test::k_youtube_answer);
    auto session_owner = start();
    auto& session = *session_owner;
    const Json expected = youtube_video_answer();
    // The three forms differ in host, path, extra parameters, scheme and surrounding blanks, yet
    // must come down to one video id.
    for (const std::string url :
         {"https://www.youtube.com/watch?v=aqz-KE-bpKQ&t=42s", "  youtu.be/aqz-KE-bpKQ?si=abc\n",
          "https://m.youtube.com/shorts/aqz-KE-bpKQ"}) {
        const Json answer = look_up(session, url);
        EXPECT_EQ(answer["ok"], expected) << url << ": " << answer;
    }
    // Three identical runs: t and si are dropped, and a repeated look-up asks the engine again
    // instead of reusing the last answer.
    EXPECT_EQ(home.calls(), std::vector<std::string>(3, k_video_args + "aqz-KE-bpKQ"));
    // The wire form: sorted keys, floats written as floats.
    const auto& lines = session.lines();
    // The first look-up is request 1. Its raw line is searched because parsed JSON compares 635
    // and 635.0 as equal and can't show the order of keys.
    const auto answer_line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("{\"id\":1,");
    });
    ASSERT_NE(answer_line, lines.end());
    EXPECT_NE(
        answer_line->find("{\"channel\":\"Blender\",\"duration\":635.0,\"id\":\"aqz-KE-bpKQ\","
                          "\"kind\":\"video\",\"qualities\":[{\"fps\":60.0,\"p\":2160,"
                          "\"size\":430303472}"),
        std::string::npos)
        << *answer_line;
    session.finish();
    const auto& events = session.events();
    const auto ready =
        std::count(events.begin(), events.end(), Json{{"type", "engine"}, {"state", "ready"}});
    EXPECT_EQ(ready, 4) << "the start-up check and each look-up";
}

TEST_F(LookUpSession, TextsThatAreNoLinksNeverReachTheEngine) {
    auto session_owner = start();
    auto& session = *session_owner;
    // The fifth text has a blank inside the id, and the last is a YouTube page that names no video
    // or playlist, so the right host alone is not enough.
    for (const std::string url : {"", "   ", "never gonna", "https://vimeo.com/76979871",
                                  "https://www.youtube.com/watch?v=aqz-KE-bpK Q",
                                  "https://www.youtube.com/feed/trending"}) {
        EXPECT_EQ(look_up(session, url)["err"],
                  "That is not a YouTube link. Copy the link of a video, Short or playlist.")
            << url;
    }
    session.finish();
    EXPECT_TRUE(home.calls().empty());
    const auto& events = session.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const Json& e) { return e["type"] == "engine"; }),
              1)
        << "the start-up check is the only engine check";
}

TEST_F(LookUpSession, APrivateVideoEndsAfterOneRunWithoutRepair) {
    given("stderr.txt", "ERROR: [youtube] aqz-KE-bpKQ: Private video. Sign in if you have "
                        "been granted access to this video\n");
    auto session_owner = start();
    auto& session = *session_owner;
    // The message on stderr is what prevents further runs: with no output and no message, the next
    // test sees six runs and an update.
    EXPECT_EQ(look_up(session, "https://youtu.be/aqz-KE-bpKQ")["err"], "This video is private.");
    EXPECT_EQ(home.calls(), std::vector<std::string>{k_video_args + "aqz-KE-bpKQ"});
}

TEST_F(LookUpSession, NothingUsableRepairsTheEngineOnceAndAsksThreeTimesMore) {
    auto session_owner = start();
    auto& session = *session_owner;
    const auto start_time = std::chrono::steady_clock::now();
    // No output file is given, so each look-up run prints nothing and fails. The pauses alone add
    // up to 2 * (0 + 2 + 6) = 16 s, hence the longer timeout.
    const Json answer = look_up(session, "https://www.youtube.com/watch?v=aqz-KE-bpKQ", 60s);
    EXPECT_EQ(answer["err"], "YouTube didn't give this video. Try again in a moment.");
    // Two rounds of three runs with 0, 2 and 6 s before them.
    EXPECT_GE(std::chrono::steady_clock::now() - start_time, 16s);
    const std::string run = k_video_args + "aqz-KE-bpKQ";
    EXPECT_EQ(home.calls(), (std::vector<std::string>{run, run, run, "-U", run, run, run}));
    session.finish();
    std::vector<std::string> states;
    for (const auto& event : session.events()) {
        if (event["type"] == "engine") {
            states.push_back(event["state"]);
        }
    }
    // In order: the start-up check, the check for this look-up, then the beginning and end of the
    // repair.
    EXPECT_EQ(states, (std::vector<std::string>{"ready", "ready", "updating", "ready"}));
}

TEST_F(LookUpSession, PlaylistListsItsVideosAndLeavesOutPrivateAndDeletedOnes) {
    // Three of the nine entries remain. The private and deleted placeholders fall out by title
    // although their ids have 11 bytes; the others fall out for an id of 10 or 12 bytes, or for a
    // title that is missing or a number.
    given("list.json", R"({"_type":"playlist","id":"PLx","title":"Open Movies","channel":"Blender",
      "entries":[
        {"_type":"url","id":"aqz-KE-bpKQ","title":"Big Buck Bunny","duration":635,"channel":"Blender Studio"},
        {"_type":"url","id":"privatexxxx","title":"[Private video]","duration":null},
        {"_type":"url","id":"deletedxxxx","title":"[Deleted video]"},
        {"_type":"url","id":"tenbytesxx","title":"Too short"},
        {"_type":"url","id":"twelvebytesx","title":"Too long"},
        {"_type":"url","id":"notitlexxxx"},
        {"_type":"url","id":"numtitlexxx","title":42},
        {"_type":"url","id":"eRsGyueVLvQ","title":"Sintel","duration":888.5},
        {"_type":"url","id":"R6MlUcmOul8","title":"Tears of Steel"}
      ]})");
    auto session_owner = start();
    auto& session = *session_owner;
    const Json answer =
        look_up(session, "https://www.youtube.com/playlist?list=PLx&si=share")["ok"];
    // An entry without a channel takes the playlist's. Its duration is passed on as it came, or as
    // null when absent.
    const Json expected = {
        {"kind", "list"},
        {"title", "Open Movies"},
        {"channel", "Blender"},
        {"items",
         {{{"id", "aqz-KE-bpKQ"},
           {"title", "Big Buck Bunny"},
           {"duration", 635},
           {"channel", "Blender Studio"}},
          {{"id", "eRsGyueVLvQ"}, {"title", "Sintel"}, {"duration", 888.5}, {"channel", "Blender"}},
          {{"id", "R6MlUcmOul8"},
           {"title", "Tears of Steel"},
           {"duration", nullptr},
           {"channel", "Blender"}}}}};
    EXPECT_EQ(answer, expected);
    // The comparison above treats 635 and 635.0 as equal, so the number's type needs its own
    // check.
    EXPECT_TRUE(answer["items"][0]["duration"].is_number_integer());
    EXPECT_EQ(home.calls(), std::vector<std::string>{k_list_args + "/playlist?list=PLx"});

    // The one entry is a private placeholder, so nothing is left, and that is answered with an
    // error instead of an empty list.
    given("list.json", R"({"entries":[{"id":"R6MlUcmOul8","title":"[Private video]"}]})");
    EXPECT_EQ(look_up(session, "https://www.youtube.com/@Blender/streams")["err"],
              "This playlist is empty, private or doesn't exist.");
    EXPECT_EQ(home.calls().back(), k_list_args + "/@Blender/streams");
}

TEST(PlaylistAnswer, TitleAndChannelFallbacks) {
    // A playlist title that is no text becomes "Playlist", and a channel that is no text becomes
    // empty. The entry's channel 7 falls back to that empty one, while its duration is passed
    // through even as text.
    const auto list = read_playlist(
        R"({"title":5,"channel":["x"],"entries":[{"id":"aqz-KE-bpKQ","title":"A","channel":7,"duration":"1:00"}]})",
        "");
    ASSERT_TRUE(list);
    EXPECT_EQ(
        list_answer(*list),
        (Json{{"kind", "list"},
              {"title", "Playlist"},
              {"channel", ""},
              {"items",
               {{{"id", "aqz-KE-bpKQ"}, {"title", "A"}, {"duration", "1:00"}, {"channel", ""}}}}}));
}

TEST(VideoAnswer, RoundsFrameRatesAndAddsSizes) {
    VideoInfo info;
    info.id = "aqz-KE-bpKQ";
    info.title = "T";
    info.duration = std::nan("");
    // Rates round to whole frames with halves going up: 23.976 gives 24 and 2.5 gives 3. An
    // infinite rate becomes null, as the NaN duration does. Sizes stop at the largest value, where
    // UINT64_MAX + 5 would otherwise wrap round to 4.
    const struct {
        std::uint32_t p;
        double fps;
        std::uint64_t video;
        std::optional<std::uint64_t> audio;
    } qualities[] = {
        {2160, 59.94, 100, 20}, {1080, 29.97, 100, std::nullopt}, {720, 23.976, UINT64_MAX, 5},
        {480, 2.5, 0, 0},       {360, INFINITY, 1, std::nullopt},
    };
    for (const auto& q : qualities) {
        Quality quality;
        quality.p = q.p;
        quality.fps = q.fps;
        quality.video.size = q.video;
        // Without an audio stream the size is the video's alone, so 1080p stays at 100 while 2160p
        // gets 100 + 20 = 120.
        if (q.audio) {
            quality.audio = StreamFormat{"140", "u", *q.audio, false};
        }
        info.qualities.push_back(quality);
    }
    const Json answer = video_answer(info);
    EXPECT_EQ(answer["duration"], nullptr);
    EXPECT_EQ(answer["channel"], "");
    EXPECT_EQ(answer["qualities"], (Json{{{"fps", 60.0}, {"p", 2160}, {"size", 120}},
                                         {{"fps", 30.0}, {"p", 1080}, {"size", 100}},
                                         {{"fps", 24.0}, {"p", 720}, {"size", UINT64_MAX}},
                                         {{"fps", 3.0}, {"p", 480}, {"size", 0}},
                                         {{"fps", nullptr}, {"p", 360}, {"size", 1}}}));
    EXPECT_TRUE(answer["qualities"][0]["fps"].is_number_float());
}

TEST(EngineReady, GetStateAnswersWhetherTheEngineIsThere) {
    EngineHome home;
    Settings settings = default_settings();
    settings.engine_checked = today_string();
    test::write_text(home.config() / "settings.json", settings_file_text(settings));
    home.install_engine("exit 0\n");
    HeadlessSession present(home.env());
    EXPECT_EQ(present.call_ok("get_state")["engine_ready"], true);
    // The first session ends before the engine is removed, so the second starts afresh on the same
    // home and has to look again.
    present.finish();

    std::filesystem::remove(home.engine());
    HeadlessSession missing(home.env());
    EXPECT_EQ(missing.call_ok("get_state")["engine_ready"], false);
}

} // namespace
} // namespace twk
