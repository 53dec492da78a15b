// The desktop commands' decisions, on real files; the commands themselves
// run against the real desktop in tests/window.

#include "main/commands/desktop.hpp"
#include "support/headless_session.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace twk {
namespace {

namespace fs = std::filesystem;
using Action = OpenPathPlan::Action;

// The order of the rules decides. An empty path or one with a zero byte gives the default plan.
// Next, play opens a file even when select is set; then select shows an existing item in its
// parent folder; otherwise a file opens its folder and other paths open themselves. So with both
// flags a file is opened, but a folder is shown.
TEST(OpenPath, FollowsTheFirstMatchingCase) {
    test::TempDir dir;
    const std::string folder = dir.path().string();
    const std::string file = (dir / "clip [720p].mp4").string();
    const std::string inner = (dir / "inner").string();
    const std::string missing = (dir / "gone.mp4").string();
    const std::string link_to_folder = (dir / "link").string();
    test::write_text(file, "x");
    fs::create_directory(inner);
    // The plan must keep the link's own path and not swap in the folder it leads to.
    fs::create_directory_symlink(inner, link_to_folder);

    struct Case {
        std::string path;
        bool select;
        bool play;
        OpenPathPlan plan;
    };
    // A missing path can't be shown in a folder, so it is passed on to be opened as it stands,
    // even with select. The root has no folder above it and is paired with itself.
    const std::vector<Case> cases = {
        {file, false, true, {Action::open, file, {}}},
        {file, true, true, {Action::open, file, {}}},
        {inner, false, true, {Action::open, inner, {}}},
        {file, true, false, {Action::show_item, file, folder}},
        {inner, true, false, {Action::show_item, inner, folder}},
        {inner, true, true, {Action::show_item, inner, folder}},
        {file, false, false, {Action::open, folder, {}}},
        {inner, false, false, {Action::open, inner, {}}},
        {link_to_folder, false, true, {Action::open, link_to_folder, {}}},
        {missing, false, true, {Action::open, missing, {}}},
        {missing, true, false, {Action::open, missing, {}}},
        {"/", true, false, {Action::show_item, "/", "/"}},
        {file + std::string(1, '\0'), false, true, {}},
        {std::string(1, '\0') + file, true, false, {}},
        {"", true, true, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plan_open_path(c.path, c.select, c.play), c.plan)
            << c.path << " select " << c.select << " play " << c.play;
    }
}

TEST(ClipboardLink, AnswersOnlyLinksTrimmedAndCutAtZero) {
    // Built with a count, because a plain "\0" literal would be read as empty text and joining it
    // would add nothing.
    const std::string nul(1, '\0');
    // The text is cut at the first zero byte and trimmed, Unicode blanks such as U+00A0 and U+3000
    // included. A link behind the zero is therefore lost: "words", zero, link leaves "words",
    // which is no link. Bytes that are not valid UTF-8 give no link either.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://youtu.be/aqz-KE-bpKQ", "https://youtu.be/aqz-KE-bpKQ"},
        {" \t\nhttps://youtu.be/aqz-KE-bpKQ\r\n ", "https://youtu.be/aqz-KE-bpKQ"},
        {"\u00a0https://youtu.be/aqz-KE-bpKQ\u2003\u3000", "https://youtu.be/aqz-KE-bpKQ"},
        {"https://youtu.be/aqz-KE-bpKQ" + nul + "tail", "https://youtu.be/aqz-KE-bpKQ"},
        {"https://www.youtube.com/playlist?list=PLx0sYbCqOb8TBPRdmBHs5Iftvv9TPboYG",
         "https://www.youtube.com/playlist?list=PLx0sYbCqOb8TBPRdmBHs5Iftvv9TPboYG"},
        {"words" + nul + "https://youtu.be/aqz-KE-bpKQ", std::nullopt},
        {nul + "https://youtu.be/aqz-KE-bpKQ", std::nullopt},
        {"https://example.com/watch?v=aqz-KE-bpKQ", std::nullopt},
        {"\xff\xfe", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(clipboard_link_text(text), expected) << text;
    }
}

TEST(OpenUrl, TakesOnlyExactHttpsAddresses) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://example.com/", true},
        {"https://", true},
        {"https:/", false},
        {"http://example.com/", false},
        {"HTTPS://example.com/", false},
        {"Https://example.com/", false},
        {" https://example.com/", false},
        {"", false},
        {"https://example.com/" + std::string(1, '\0') + "x", false},
    };
    for (const auto& [url, openable] : cases) {
        EXPECT_EQ(is_openable_url(url), openable) << url;
    }
}

// A shell without a desktop still reads the arguments, then answers null.
TEST(DesktopCommands, AnswerNullWithoutADesktop) {
    test::TempDir home;
    // The config and data folders point into the temporary home, which keeps the session away from
    // the user's own.
    test::HeadlessSession s({{"HOME", home.path().string()},
                             {"XDG_CONFIG_HOME", (home / "config").string()},
                             {"XDG_DATA_HOME", (home / "data").string()}});
    // A null play is accepted here, while a string in its place is refused further down.
    const std::vector<std::pair<std::string, nlohmann::json>> calls = {
        {"choose_folder", nlohmann::json::object()},
        {"clipboard_link", nlohmann::json::object()},
        {"open_url", {{"url", "https://example.com/"}}},
        {"open_path", {{"path", home.path().string()}, {"select", true}, {"play", nullptr}}},
    };
    for (const auto& [name, args] : calls) {
        const auto answer = s.call(name, args);
        // This has to be an assertion that stops the test, since reading a missing key of a const
        // JSON object with [] is undefined.
        ASSERT_TRUE(answer.contains("ok")) << name << " " << answer;
        EXPECT_TRUE(answer["ok"].is_null()) << name << " " << answer;
    }
    EXPECT_EQ(s.call("open_path", {{"path", "/"}, {"select", true}, {"play", "yes"}})["err"],
              "invalid args `play` for command `open_path`: invalid type: string \"yes\", "
              "expected a boolean");
    EXPECT_EQ(s.call("open_path", {{"path", 1}})["err"],
              "invalid args `path` for command `open_path`: invalid type: integer `1`, expected a "
              "string");
    // Unlike play, url has no null form: it must be a string.
    EXPECT_EQ(s.call("open_url", {{"url", nullptr}})["err"],
              "invalid args `url` for command `open_url`: invalid type: null, expected a string");
    // The refused calls before this must not spoil the session's exit code.
    EXPECT_EQ(s.finish(), 0);
}

} // namespace
} // namespace twk
