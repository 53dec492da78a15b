/*
 * Checks how a settings patch is merged and how commands are routed to their answers. A table of
 * patches goes through apply_settings_patch alone; the Dispatcher tests then send named commands
 * through dispatch_command and catch the answer in a callback. Each fixture has its own temporary
 * folder as XDG_CONFIG_HOME, so the memory copy in state.settings can be compared with the
 * settings file written on disk.
 */
#include "main/dispatcher.hpp"
#include "platform/headless_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace twk {
namespace {

// One patch and its effect. expect_change edits a copy of the starting settings, so an empty
// lambda states that the patch must be ignored.
struct PatchCase {
    const char* name;
    Json patch;
    std::function<void(Settings&)> expect_change;
};

// GoogleTest finds this by argument lookup and prints the patch as JSON instead of the raw bytes
// of the struct.
void PrintTo(const PatchCase& c, std::ostream* os) {
    *os << c.patch.dump();
}

class SettingsPatch : public ::testing::TestWithParam<PatchCase> {};

TEST_P(SettingsPatch, ChangesOnlyWhatIsValid) {
    Settings before;
    // A known folder lets the folder cases tell "kept" from "replaced".
    before.folder = "/old";
    Settings after = before;
    apply_settings_patch(after, GetParam().patch);
    Settings expected = before;
    GetParam().expect_change(expected);
    // The whole record is compared, so a patch that also disturbs an unrelated field fails.
    EXPECT_EQ(settings_to_json(after), settings_to_json(expected)) << GetParam().patch.dump();
}

// Whole numbers out of range are clamped: quality to 144..4320, parallel to 1..5, connections to
// 1..32. Values of the wrong kind leave the field alone, and that covers negative numbers, text
// and even 720.0, which is a float in JSON. The huge quality is the largest unsigned 64-bit
// number; read as signed it would be -1 and be ignored instead of becoming 4320. A folder is
// dropped when it is blank, the wide space U+3000 included, but padding around a real name is
// kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsPatch,
    ::testing::Values(
        PatchCase{"quality_low", {{"quality", 100}}, [](Settings& s) { s.quality = 144; }},
        PatchCase{"quality_high", {{"quality", 5000}}, [](Settings& s) { s.quality = 4320; }},
        PatchCase{"quality_huge",
                  {{"quality", 18446744073709551615ull}},
                  [](Settings& s) { s.quality = 4320; }},
        PatchCase{"quality_fraction", {{"quality", 1080.5}}, [](Settings&) {}},
        PatchCase{"quality_whole_float", {{"quality", 720.0}}, [](Settings&) {}},
        PatchCase{"quality_text", {{"quality", "1080"}}, [](Settings&) {}},
        PatchCase{"quality_negative", {{"quality", -5}}, [](Settings&) {}},
        PatchCase{"parallel_zero", {{"parallel", 0}}, [](Settings& s) { s.parallel = 1; }},
        PatchCase{"parallel_nine", {{"parallel", 9}}, [](Settings& s) { s.parallel = 5; }},
        PatchCase{"connections_zero", {{"connections", 0}}, [](Settings& s) { s.connections = 1; }},
        PatchCase{"connections_64", {{"connections", 64}}, [](Settings& s) { s.connections = 32; }},
        PatchCase{"folder_blank", {{"folder", " \t\u3000"}}, [](Settings&) {}},
        PatchCase{
            "folder_padded", {{"folder", " /new "}}, [](Settings& s) { s.folder = " /new "; }},
        PatchCase{"clipboard", {{"clipboard", false}}, [](Settings& s) { s.clipboard = false; }},
        PatchCase{"clipboard_number", {{"clipboard", 0}}, [](Settings&) {}},
        PatchCase{"engine_checked", {{"engine_checked", "99"}}, [](Settings&) {}},
        PatchCase{"null", nullptr, [](Settings&) {}},
        PatchCase{"array", Json::array({1, 2}), [](Settings&) {}},
        PatchCase{"all",
                  {{"folder", "/x"},
                   {"quality", 720},
                   {"parallel", 3},
                   {"connections", 8},
                   {"clipboard", false}},
                  [](Settings& s) {
                      s.folder = "/x";
                      s.quality = 720;
                      s.parallel = 3;
                      s.connections = 8;
                      s.clipboard = false;
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// Members are built from top to bottom: dir must exist before config can take its path. The
// commands run here work with a null first member in AppState.
class Dispatcher : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    std::shared_ptr<HeadlessShell> shell =
        std::make_shared<HeadlessShell>([](const std::string&) {});
    AppState state{nullptr, std::make_shared<Guarded<Settings>>(default_settings())};

    // Dispatches and returns whether it was handled and the answer.
    std::pair<bool, std::optional<Result<Json>>> run(const std::string& name, Json args) {
        // Stays empty unless the callback runs, which lets the tests tell "no answer" from
        // "answered with an error".
        std::optional<Result<Json>> answer;
        // The callback writes to a local by reference, so an answer counts only if it is given
        // before dispatch_command returns.
        Call call(name, std::move(args), [&](Result<Json> r) { answer = std::move(r); });
        const bool handled = dispatch_command(shell, state, call);
        return {handled, std::move(answer)};
    }
};

TEST_F(Dispatcher, MatchesNamesExactly) {
    // Near misses by case, trailing space, prefix and extra letter, so no trimming, folding or
    // prefix match can slip in.
    for (const char* name : {"Get_state", "get_state ", "get", "", "get_statee", "GET_STATE"}) {
        auto [handled, answer] = run(name, Json::object());
        EXPECT_FALSE(handled) << name;
        EXPECT_FALSE(answer.has_value()) << "an unknown name is left to the shell";
    }
    EXPECT_EQ(command_not_found("nope"), "Command nope not found");
    // The exact name is accepted, which shows that the refusals above come from the names and not
    // from the fixture.
    EXPECT_TRUE(run("get_state", Json::object()).first);
}

TEST_F(Dispatcher, SaveSettingsWritesTheFileAndAnswersTheWholeRecord) {
    auto [handled, answer] =
        run("save_settings", {{"patch", {{"quality", 100}, {"engine_checked", "x"}}}});
    ASSERT_TRUE(handled);
    // Two layers are tested: the optional says that an answer came, the Result that it is no
    // error. Only then may **answer be read.
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((**answer)["quality"], 144);
    // The patch tried to set this to "x"; the field cannot be changed through a patch.
    EXPECT_EQ((**answer)["engine_checked"], "");
    const std::string text = test::read_text(dir / "Tarnwick" / "settings.json");
    EXPECT_EQ(text, settings_file_text(state.settings->copy()));
    // One line break follows the opening brace and one follows each of the six fields; the closing
    // brace ends the file without one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);

    auto [h2, missing] = run("save_settings", Json::object());
    ASSERT_TRUE(missing && !*missing);
    EXPECT_EQ(missing->error(), "invalid args `patch` for command `save_settings`: command "
                                "save_settings missing required key patch");

    // A patch that is not an object still writes and answers.
    std::filesystem::remove(dir / "Tarnwick" / "settings.json");
    auto [h3, unchanged] = run("save_settings", {{"patch", nullptr}});
    ASSERT_TRUE(unchanged && *unchanged);
    EXPECT_EQ(**unchanged, settings_to_json(state.settings->copy()));
    // The file was removed just before the call, so finding it again proves that this call wrote
    // it.
    EXPECT_TRUE(std::filesystem::exists(dir / "Tarnwick" / "settings.json"));
}

TEST_F(Dispatcher, SaveSettingsRefusesAFolderLongerThanThePathLimitAndSavesNothing) {
    const auto file = dir / "Tarnwick" / "settings.json";
    // Saves a value first, so that the refusal below has a known memory state and file to leave
    // untouched.
    ASSERT_TRUE(run("save_settings", {{"patch", {{"quality", 720}}}}).second->ok());
    const std::string saved = test::read_text(file);

    // The slash and 4096 letters make 4097 bytes, one over the limit.
    const std::string too_long = "/" + std::string(4096, 'f');
    // The quality is valid by itself; it must still be dropped, because a patch is taken whole or
    // not at all when the folder is refused.
    auto [handled, refused] =
        run("save_settings", {{"patch", {{"folder", too_long}, {"quality", 1440}}}});
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error(), "The folder name is too long: at most 4096 bytes");
    EXPECT_EQ(state.settings->copy().quality, 720u) << "nothing of the patch is taken";
    EXPECT_EQ(test::read_text(file), saved);

    // Exactly 4096 bytes, the longest name accepted.
    const std::string longest = "/" + std::string(4095, 'f');
    auto [h2, taken] = run("save_settings", {{"patch", {{"folder", longest}}}});
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ((**taken)["folder"], longest);
}

TEST_F(Dispatcher, GetStateAnswersTheSnapshot) {
    // Pins the variable, so a value set on the machine running the test cannot leak into
    // start_page.
    test::ScopedEnv page("TWK_PAGE", "");
    auto [handled, answer] = run("get_state", Json::object());
    ASSERT_TRUE(answer && *answer);
    const Json& s = **answer;
    EXPECT_EQ(s["app"], "Tarnwick");
    EXPECT_EQ(s["version"], "1.0.1");
    EXPECT_EQ(s["start_page"], "");
    EXPECT_EQ(s["settings"], settings_to_json(state.settings->copy()));
    EXPECT_TRUE(s["update_ready"].is_null());
    EXPECT_TRUE(s["engine_ready"].is_boolean());
    // Seven keys are checked by name in this test; the count also makes it fail when a key is
    // added or dropped.
    EXPECT_EQ(s.size(), 8u);
    const std::string site = s["site"];
    // rfind with position 0 can match only at the start, so this is a "starts with" check.
    EXPECT_EQ(site.rfind("https://", 0), 0u);
    EXPECT_NE(site.back(), '/');
}

} // namespace
} // namespace twk
