// The core driven end to end through tarnwick-headless.

#include "support/headless_session.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace twk {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the headless program against a temporary home. Sessions made in one test share that home,
// which is how a second start can be checked against what the first one left on disk.
class Headless : public ::testing::Test {
protected:
    test::TempDir home;
    // All three locations lie under the temporary home, so neither stored files nor the default
    // save folder touch the real user's.
    test::HeadlessSession::Env env() const {
        return {{"HOME", home.path().string()},
                {"XDG_CONFIG_HOME", (home / "config").string()},
                {"XDG_DATA_HOME", (home / "data").string()}};
    }
    // Must match the XDG_CONFIG_HOME given in env(), since tests both plant this file and read it
    // back.
    fs::path settings_file() const { return home / "config" / "Tarnwick" / "settings.json"; }
};

TEST_F(Headless, SettingsRoundTripWithClamps) {
    test::HeadlessSession s(env());
    const Json state = s.call("get_state");
    ASSERT_TRUE(state.contains("ok")) << state;
    // With nothing stored, the folder is derived from HOME and the quality is 1080.
    EXPECT_EQ(state["ok"]["settings"]["folder"], (home / "Videos" / "Tarnwick").string());
    EXPECT_EQ(state["ok"]["settings"]["quality"], 1080);
    EXPECT_FALSE(fs::exists(settings_file())) << "start-up writes no settings";

    // Three values are out of range and get clamped; the blank folder is ignored, so the default
    // one stays.
    const Json saved = s.call(
        "save_settings",
        {{"patch", {{"quality", 5000}, {"parallel", 0}, {"connections", 64}, {"folder", "   "}}}});
    EXPECT_EQ(saved["ok"]["quality"], 4320);
    EXPECT_EQ(saved["ok"]["parallel"], 1);
    EXPECT_EQ(saved["ok"]["connections"], 32);
    EXPECT_EQ(saved["ok"]["folder"], (home / "Videos" / "Tarnwick").string());
    // The program has ended before the file is read, so the text below is its final state.
    EXPECT_EQ(s.finish(), 0);

    const std::string text = test::read_text(settings_file());
    EXPECT_EQ(text.substr(0, 2), "{\n");
    EXPECT_EQ(text.back(), '}');
    // Fixes the layout too: one field to a line, indented by two spaces.
    EXPECT_NE(text.find("\n  \"quality\": 4320,\n"), std::string::npos);

    // A second start reads what the first one saved.
    test::HeadlessSession again(env());
    EXPECT_EQ(again.call_ok("get_state")["settings"]["connections"], 32);
}

// The texts are compared in full, so rewording an error in the core means changing it here as
// well.
TEST_F(Headless, ErrorTextsAreExact) {
    test::HeadlessSession s(env());
    EXPECT_EQ(s.call("get_State")["err"], "Command get_State not found");
    EXPECT_EQ(s.call("history_remove", Json::object())["err"],
              "invalid args `file` for command `history_remove`: command history_remove missing "
              "required key file");
    // A wrong type is reported with the value found, while a missing key gets its own wording
    // above.
    EXPECT_EQ(s.call("history_remove", {{"file", 3}})["err"],
              "invalid args `file` for command `history_remove`: invalid type: integer `3`, "
              "expected a string");
    // A patch that is no object is not an error: the unchanged settings are answered.
    EXPECT_EQ(s.call_ok("save_settings", {{"patch", 1}})["quality"], 1080);
    // "-0" is read as the float -0.0, so it is no whole number.
    s.send_raw(R"({"id":900,"cmd":"download","args":{"items":[],"p":-0}})");
    // The line is sent raw because a C++ -0 is the integer 0 and would lose its sign before it
    // reached the program.
    EXPECT_EQ(s.answer(900)["err"], "invalid args `p` for command `download`: invalid type: "
                                    "floating point `-0.0`, expected u32");
    s.send_raw(R"({"id":901,"cmd":"save_settings","args":{"patch":{"quality":-0}}})");
    // The same -0 inside a patch is ignored without an error. Had it counted as the whole number
    // 0, the quality would have been clamped to 144.
    EXPECT_EQ(s.answer_ok(901)["quality"], 1080);
}

TEST_F(Headless, HistoryCommands) {
    const auto history = home / "config" / "Tarnwick" / "history.json";
    const auto kept = home / "kept.mp4";
    test::write_text(kept, "x");
    // Three entries: a file that is there, one that is not, and a null that is no record at all.
    test::write_text(
        history,
        Json::array({Json{{"file", kept.string()}, {"title", "A"}},
                     Json{{"file", (home / "gone.mp4").string()}, {"title", "B"}}, nullptr})
            .dump());
    test::HeadlessSession s(env());
    const Json list = s.call_ok("history_list");
    ASSERT_EQ(list.size(), 3u);
    // The flag is not stored in the file; it is worked out from the disk when the list is asked
    // for.
    EXPECT_EQ(list[0]["exists"], true);
    EXPECT_EQ(list[1]["exists"], false);
    // The null entry is neither dropped nor fatal; it is listed as an object holding only the
    // flag.
    EXPECT_EQ(list[2], Json({{"exists", false}}));

    // Commands with nothing to report answer null, which still counts as success.
    EXPECT_TRUE(s.call_ok("history_remove", {{"file", kept.string()}}).is_null());
    EXPECT_EQ(s.call_ok("history_list").size(), 2u);
    EXPECT_TRUE(s.call_ok("history_clear").is_null());
    EXPECT_EQ(s.call_ok("history_list"), Json::array());
    EXPECT_EQ(s.finish(), 0);
    // Clearing leaves a file with an empty array; it does not delete the file.
    EXPECT_EQ(test::read_text(history), "[]");
}

TEST_F(Headless, HandsOffTheLinkAfterStart) {
    struct Case {
        const char* auto_text;
        Json expected;
    };
    // A height that parses, one that does not, and no variable at all. The last two both give a
    // null "auto", and the event is sent all the same.
    for (const Case& c : {Case{"+720", 720}, Case{"720p", nullptr}, Case{nullptr, nullptr}}) {
        auto e = env();
        e["TWK_ADD"] = "";
        if (c.auto_text != nullptr) {
            e["TWK_AUTO"] = c.auto_text;
        }
        test::HeadlessSession s(e);
        // The clock starts only once the session object exists, so a little of the 2.5 s may
        // already have passed; the lower bound of 2400 ms leaves room for that.
        const auto start = std::chrono::steady_clock::now();
        const auto add = s.wait_event([](const Json& ev) { return ev["type"] == "add"; }, 20s);
        ASSERT_TRUE(add.has_value());
        EXPECT_GE(std::chrono::steady_clock::now() - start, 2400ms) << "sent 2.5 s after setup";
        EXPECT_EQ(*add, (Json{{"type", "add"}, {"url", ""}, {"auto", c.expected}}));
        // wait_event hands back the inner object, so the wrapper is put around it again to compare
        // the raw line.
        EXPECT_EQ(s.lines().back(), "{\"event\":" + add->dump() + "}") << "compact, sorted keys";
    }
}

TEST_F(Headless, SweepsTheSaveFolderAtStart) {
    const auto folder = home / "saves";
    // Stores the folder alone, so the start-up sweep has to take its target from this file.
    test::write_text(settings_file(), Json{{"folder", folder.string()}}.dump());
    test::write_text(folder / ".twk-4242-7.video", "x");
    test::write_text(folder / "video.mp4", "x");
    test::HeadlessSession s(env());
    // Waiting for an answer makes sure that the program is up before the disk is looked at.
    EXPECT_EQ(s.call_ok("get_state")["settings"]["folder"], folder.string());
    // Only the leftover with the .twk- name goes; the ordinary video beside it has to survive.
    EXPECT_FALSE(fs::exists(folder / ".twk-4242-7.video"));
    EXPECT_TRUE(fs::exists(folder / "video.mp4"));
}

TEST_F(Headless, ASaveFolderHoldingAZeroByteIsNotSweptAtTheNextStart) {
    const auto folder = home / "saves";
    test::write_text(folder / ".twk-4242-7.video", "x");
    // The length 11 counts the zero byte and the ten characters of "/elsewhere". Without it the
    // literal would end at its first byte and add nothing.
    const std::string text = folder.string() + std::string("\0/elsewhere", 11);
    {
        // The inner scope ends the first session before the second one starts on the same files.
        test::HeadlessSession s(env());
        EXPECT_EQ(s.call_ok("save_settings", {{"patch", {{"folder", text}}}})["folder"], text);
        EXPECT_EQ(s.finish(), 0);
    }
    test::HeadlessSession again(env());
    EXPECT_EQ(again.call_ok("get_state")["settings"]["folder"], text);
    // Cut at the zero byte, as a C string would be, the stored text names the real "saves" folder.
    // The leftover would then be deleted, so its survival shows that no such cut was made.
    EXPECT_TRUE(fs::exists(folder / ".twk-4242-7.video"));
}

TEST_F(Headless, FifosInPlaceOfTheStoredFilesReadAsMissing) {
    fs::create_directories(settings_file().parent_path());
    // Opening a fifo for reading normally blocks until a writer appears, so a plain open at
    // start-up would hang here.
    ASSERT_EQ(::mkfifo(settings_file().c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((settings_file().parent_path() / "history.json").c_str(), 0600), 0);
    test::HeadlessSession s(env());
    EXPECT_EQ(s.call_ok("get_state")["settings"]["quality"], 1080);
    EXPECT_EQ(s.call_ok("history_list"), Json::array());
    EXPECT_EQ(s.finish(), 0);
}

TEST_F(Headless, ALineHoldingAZeroByteIsUnreadable) {
    const auto history = home / "config" / "Tarnwick" / "history.json";
    test::write_text(history, R"([{"file":"/v/kept.mp4"}])");
    test::HeadlessSession s(env());
    // The part before the zero byte is a complete, valid command. A reader that stopped at the
    // zero would clear the history.
    s.send_raw(std::string(R"({"id":5,"cmd":"history_clear"})") + '\0' + "rest");
    // An answer to this later command shows that reading goes on with the next line after a bad
    // one.
    const int next = s.send("history_list");
    EXPECT_EQ(s.answer_ok(next).size(), 1u) << "the command before the zero byte did not run";
    EXPECT_EQ(s.finish(), 0);
    EXPECT_NE(std::find(s.lines().begin(), s.lines().end(),
                        R"({"err":"unreadable command line","id":null})"),
              s.lines().end());
}

TEST_F(Headless, ArgumentsNestedDeeperThan128LevelsAreAnArgumentError) {
    // The arguments object is level 1, so a patch may nest 127 levels.
    const auto nested = [](std::size_t depth) {
        // Gives arrays inside each other: a depth of 2 is "[[]]".
        return std::string(depth, '[') + std::string(depth, ']');
    };
    test::HeadlessSession s(env());
    s.send_raw(R"({"id":1,"cmd":"save_settings","args":{"patch":)" + nested(127) + "}}");
    // 127 arrays plus the arguments object make 128 levels, which is still allowed. The patch is
    // an array and changes nothing.
    EXPECT_EQ(s.answer_ok(1)["quality"], 1080);
    int id = 2;
    // 128 is the first depth refused; 60000 shows that far deeper input gets the same answer and
    // does not bring the program down.
    for (std::size_t depth : {128u, 60000u}) {
        // Here "cmd" and "id" come after the deep part, so the reader has to get past it to name
        // the command and answer under the right id.
        s.send_raw(R"({"args":{"patch":)" + nested(depth) + R"(},"cmd":"save_settings","id":)" +
                   std::to_string(id) + "}");
        EXPECT_EQ(s.answer(id++)["err"], "invalid args `patch` for command `save_settings`: "
                                         "recursion limit exceeded");
    }
    EXPECT_TRUE(s.call("get_state").contains("ok"));
    EXPECT_EQ(s.finish(), 0);
}

TEST_F(Headless, ALineLongerThan16MebibytesIsUnreadable) {
    test::HeadlessSession s(env());
    // The list stays valid JSON, so length is the only reason to refuse it. It grows by two bytes
    // at a time from one and stops at 16777217, one byte over 16 MiB even before the rest of the
    // command is added.
    std::string ids = "1";
    while (ids.size() <= (std::size_t{16} << 20)) {
        ids += ",1";
    }
    s.send_raw(R"({"id":3,"cmd":"cancel","args":{"ids":[)" + ids + "]}}");
    const int next = s.send("get_state");
    EXPECT_TRUE(s.answer(next).contains("ok"));
    EXPECT_NE(std::find(s.lines().begin(), s.lines().end(),
                        R"({"err":"unreadable command line","id":null})"),
              s.lines().end());
    EXPECT_EQ(s.finish(), 0);
}

TEST_F(Headless, EndsAtEndOfInputAfterEveryAnswer) {
    test::HeadlessSession s(env());
    // A bad line in front must not keep the two commands after it from being answered.
    s.send_raw("not json");
    const int a = s.send("history_list");
    const int b = s.send("get_state");
    EXPECT_EQ(s.finish(), 0);
    int answers = 0;
    for (const auto& line : s.lines()) {
        const Json j = Json::parse(line);
        // Events carry no id, and reading a missing key of a const Json is undefined, so contains
        // has to come first.
        if (j.contains("id") && (j["id"] == a || j["id"] == b)) {
            ++answers;
        }
    }
    // Exactly two: neither command is lost at the end of input, and neither is answered twice.
    EXPECT_EQ(answers, 2);
}

} // namespace
} // namespace twk
