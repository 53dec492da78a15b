#include "engine/engine.hpp"
#include "main/startup.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace twk {
namespace {

namespace fs = std::filesystem;

TEST(BuildAppState, TheProductsEngineSourcesWhateverTheEnvironmentSays) {
    test::TempDir dir;
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    // An environment variable once redirected the fetch; nothing does now.
    test::ScopedEnv sources("TWK_ENGINE_SOURCES", "https://127.0.0.1:1/a https://127.0.0.1:2/b");
    const auto state = build_app_state();
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->engine->sources().primary,
              "https://github.com/yt-dlp/yt-dlp/releases/latest/download");
    EXPECT_EQ(state->engine->sources().mirror, "https://dl.tarnwick.app/twk/engine");
    EXPECT_EQ(state->engine->deadline(), std::chrono::seconds(90));
    EXPECT_NE(state->jobs, nullptr);
}

TEST(Sweep, DeletesOnlyTemporaryFilesDirectlyInTheFolder) {
    test::TempDir dir;
    for (const char* name :
         {".twk-4242-7.video", ".twk-x", ".TWK-4242-7.out", "a.twk-1", "keep.mp4"}) {
        test::write_text(dir / name, "x");
    }
    fs::create_directories(dir / ".twk-old");
    test::write_text(dir / "sub" / ".twk-1-1.video", "x");

    sweep_temporary_files(dir.path().string());

    EXPECT_FALSE(fs::exists(dir / ".twk-4242-7.video"));
    EXPECT_FALSE(fs::exists(dir / ".twk-x"));
    for (const char* kept :
         {".TWK-4242-7.out", "a.twk-1", "keep.mp4", ".twk-old", "sub/.twk-1-1.video"}) {
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    }
}

TEST(Sweep, MissingFolderIsNotCreated) {
    test::TempDir dir;
    sweep_temporary_files((dir / "nope").string());
    EXPECT_FALSE(fs::exists(dir / "nope"));
}

struct AutoCase {
    const char* text;
    std::optional<std::uint32_t> height;
};

void PrintTo(const AutoCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class AutoHeight : public ::testing::TestWithParam<AutoCase> {};

TEST_P(AutoHeight, Parses) {
    EXPECT_EQ(parse_auto_height(GetParam().text), GetParam().height);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoHeight,
    ::testing::Values(AutoCase{"720", 720}, AutoCase{"+720", 720}, AutoCase{"0720", 720},
                      AutoCase{"0", 0}, AutoCase{"4294967295", 4294967295u},
                      AutoCase{"4294967296", std::nullopt},
                      AutoCase{"99999999999999999999999", std::nullopt},
                      AutoCase{" 720", std::nullopt}, AutoCase{"720 ", std::nullopt},
                      AutoCase{"720p", std::nullopt}, AutoCase{"-1", std::nullopt},
                      AutoCase{"+", std::nullopt}, AutoCase{"", std::nullopt},
                      AutoCase{"++1", std::nullopt}));

TEST(WindowTitle, CarriesVersionAndByline) {
    EXPECT_EQ(window_title().rfind("Tarnwick 1.0.1 \u2014 by ", 0), 0u);
}

} // namespace
} // namespace twk
