/*
 * Checks what start-up derives before any window or command exists: the engine's download sources
 * and deadline, the height read from text, and the window title.
 */
#include "engine/engine.hpp"
#include "main/startup.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace twk {
namespace {

TEST(BuildAppState, TheProductsEngineSourcesWhateverTheEnvironmentSays) {
    test::TempDir dir;
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    // An environment variable once redirected the fetch; nothing does now.
    test::ScopedEnv sources("TWK_ENGINE_SOURCES", "https://127.0.0.1:1/a https://127.0.0.1:2/b");
    // Built while the variable above is set, so the fixed addresses below prove that it has no
    // effect.
    const auto state = build_app_state(UpdaterSettings{});
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->engine->sources().primary,
              "https://github.com/yt-dlp/yt-dlp/releases/latest/download");
    EXPECT_EQ(state->engine->sources().mirror, "https://dl.tarnwick.app/twk/engine");
    EXPECT_EQ(state->engine->deadline(), std::chrono::seconds(90));
    EXPECT_NE(state->jobs, nullptr);
}

struct AutoCase {
    const char* text;
    // Empty means that the text is refused, which differs from a height of 0.
    std::optional<std::uint32_t> height;
};

void PrintTo(const AutoCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class AutoHeight : public ::testing::TestWithParam<AutoCase> {};

TEST_P(AutoHeight, Parses) {
    EXPECT_EQ(parse_auto_height(GetParam().text), GetParam().height);
}

// 4294967295 is the largest 32-bit value; one more is refused and does not wrap to 0. One plus
// sign and leading zeros pass, but spaces, a minus or trailing letters do not.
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
    // Only the start is compared; the name after "by" is left open.
    EXPECT_EQ(window_title().rfind("Tarnwick 1.0.1 \u2014 by ", 0), 0u);
}

} // namespace
} // namespace twk
