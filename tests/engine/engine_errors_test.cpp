/*
 * Feeds raw engine text to friendly_error and compares the whole message that comes back. The
 * expected messages are literals of this file, so a changed wording in the function fails here as
 * well as a changed mapping. One table covers plain phrases, letter case, blank and unknown texts,
 * and texts that hold two phrases at once, where the answer shows which rule is tried first.
 */
#include "engine/engine_errors.hpp"

#include <gtest/gtest.h>

namespace twk {
namespace {

const std::string k_private = "This video is private.";
const std::string k_age =
    "This video is age-restricted. YouTube only shows it to signed-in adults.";
const std::string k_rate = "YouTube is limiting your internet connection right now. Wait a few "
                           "minutes (or restart your router) and try again.";
const std::string k_members = "This video is only for the channel's members.";
const std::string k_country = "This video is blocked in your country.";
const std::string k_not_started = "This video hasn't started yet.";
const std::string k_drm = "This video is copy-protected and can't be downloaded.";
const std::string k_gone = "This video is not available any more.";
const std::string k_network = "Could not reach YouTube. Check your internet connection.";
// Expected for blank and unknown texts alike: U+3000 counts as blank, and 5000 characters of
// padding change nothing.
const std::string k_default = "YouTube didn't give this video. Try again in a moment.";

// Where two phrases match, the earlier rule wins: "private video and HTTP Error 429" gives the
// private message, and "video unavailable; connection reset" the gone message, not the network
// one. Phrases match inside longer words too: "status 14290" contains 429 and so gives the rate
// message.
TEST(FriendlyError, MapsEnginePhrasesInTableOrder) {
    struct Case {
        std::string text;
        std::string message;
    };
    // "Sign in to confirm" starts both an age and a rate text, so the words after it must decide.
    // In the same way "not available" gives the country message once "in your country" follows.
    const Case cases[] = {
        {"", k_default},
        {" \n\t\u3000", k_default},
        {"ERROR: something nobody has seen before " + std::string(5000, 'x'), k_default},
        {"ERROR: [youtube] abc: Private video. Sign in if you've been granted access", k_private},
        {"ERROR: PRIVATE VIDEO", k_private},
        {"Sign in to confirm your age", k_age},
        {"This video is Age-Restricted", k_age},
        {"may be inappropriate for some users", k_age},
        {"Sign in to confirm you're not a bot", k_rate},
        {"HTTP Error 429: Too Many Requests", k_rate},
        {"status 14290", k_rate},
        {"private video and HTTP Error 429", k_private},
        {"This video is available to this channel's members-only content", k_members},
        {"Join this channel to get access", k_members},
        {"This video is no longer available because the account was closed", k_gone},
        {"This video is not available in your country", k_country},
        {"The uploader has blocked it in your country", k_country},
        {"Premieres in 3 hours", k_not_started},
        {"This live event will begin in a few moments", k_not_started},
        {"This video is DRM protected", k_drm},
        {"widevine:nodrmcheck failed", k_drm},
        {"Video unavailable", k_gone},
        {"This video has been removed by the uploader", k_gone},
        {"account terminated", k_gone},
        {"The playlist does not exist", k_gone},
        {"video unavailable; connection reset", k_gone},
        {"[Errno -3] getaddrinfo failed", k_network},
        {"Failed to resolve 'www.youtube.com'", k_network},
        {"Read timed out.", k_network},
        {"Unable to connect to proxy", k_network},
        {"Connection reset by peer", k_network},
        // Full lower-casing: the Kelvin sign becomes a plain "k"; U+0130
        // becomes "i" followed by a combining dot, which breaks the phrase.
        {"JOIN THIS CHANNEL", k_members},
        {"The uploader has BLOC\u212AED IT IN YOUR COUNTRY", k_country},
        {"PR\u0130VATE VIDEO", k_default},
    };
    for (const auto& c : cases) {
        // The input is printed on a mismatch, as it is what tells one row from another.
        EXPECT_EQ(friendly_error(c.text), c.message) << c.text;
    }
}

} // namespace
} // namespace twk
