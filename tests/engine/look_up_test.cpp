/*
 * Checks how the engine's two output texts become a playlist or one message for the user.
 * read_playlist gets both texts directly, so no process runs. The first test covers refusals, the
 * second the deepest nesting that is still accepted.
 */
#include "engine/look_up.hpp"

#include <gtest/gtest.h>

namespace twk {
namespace {

TEST(ReadPlaylist, EmptyListingsAndEngineErrors) {
    const std::string empty = "This playlist is empty, private or doesn't exist.";
    struct Case {
        std::string out;
        std::string err;
        std::string error;
    };
    // Blank error text counts as no error. Letter case matters for the playlist wording: "does not
    // exist" gives the empty-playlist message, "Does Not Exist" the one for a lost video. With the
    // outer object, 127 arrays make 128 levels, one too many.
    const Case cases[] = {
        {R"({"entries":[]})", "", empty},
        {"", " \n\u00a0", empty},
        {"not json", "", empty},
        // Nested past 127 levels: no listing at all, however many entries.
        {R"({"entries":[{"id":"aqz-KE-bpKQ","title":"x"}],"deep":)" + std::string(127, '[') +
             std::string(127, ']') + "}",
         "", empty},
        {std::string(50'000'000, '['), "", empty},
        {R"({"entries":{"id":"aqz-KE-bpKQ","title":"x"}})", "", empty},
        {R"([{"id":"aqz-KE-bpKQ","title":"x"}])", "", empty},
        {"", "ERROR: [youtube:tab] PLx: The playlist does not exist.", empty},
        {"", "ERROR: HTTP Error 404: Not Found", empty},
        {"", "ERROR: HTTP Error 403: Forbidden; private video", empty},
        {"", "ERROR: The playlist Does Not Exist", "This video is not available any more."},
        {"", "ERROR: Unable to download: [Errno -3] getaddrinfo failed",
         "Could not reach YouTube. Check your internet connection."},
        {"", "ERROR: HTTP Error 429: Too Many Requests",
         "YouTube is limiting your internet connection right now. Wait a few minutes (or restart "
         "your router) and try again."},
        {"", "ERROR: \xff\xfe something new",
         "YouTube didn't give this video. Try again in a moment."},
    };
    for (const auto& c : cases) {
        const auto answer = read_playlist(c.out, c.err);
        // ASSERT leaves the test here, so error() is not read from an answer that succeeded.
        ASSERT_FALSE(answer) << c.out << " / " << c.err;
        EXPECT_EQ(answer.error(), c.error) << c.out << " / " << c.err;
    }
}

TEST(ReadPlaylist, ListsWhatNestsUpTo127Levels) {
    // The outer object plus 126 arrays make exactly 127 levels.
    const std::string listing = R"({"entries":[{"id":"aqz-KE-bpKQ","title":"x"}],"deep":)" +
                                std::string(126, '[') + std::string(126, ']') + "}";
    const auto answer = read_playlist(listing, "");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->items.size(), 1u);
}

} // namespace
} // namespace twk
