/*
 * Pins down how pasted text becomes a video, a list address or a refusal. Small builders make the
 * expected targets, check() runs parse_link over a table of cases, and describe() turns both sides
 * into comparable strings. The tests move from white space, length, scheme and host to the path
 * forms of each page kind, then call the helpers directly.
 */
#include "engine/link.hpp"

#include <gtest/gtest.h>

namespace twk {
namespace {

// Eleven characters, the length of a valid id, so adding or dropping one must make a link invalid.
const std::string k_id = "dQw4w9WgXcQ";

LinkTarget video(const std::string& id) {
    return LinkVideo{id};
}
// Expected lists are on the www host even when the input used another one, because the address is
// rebuilt rather than echoed.
LinkTarget list(const std::string& path) {
    return LinkList{"https://www.youtube.com" + path};
}
LinkTarget invalid() {
    return LinkInvalid{};
}

// The tag keeps a video and a list apart even if they carry the same text. get_if gives null for
// any other alternative, so the last return covers what is neither.
std::string describe(const LinkTarget& target) {
    if (const auto* v = std::get_if<LinkVideo>(&target)) {
        return "Video(" + v->id + ")";
    }
    if (const auto* l = std::get_if<LinkList>(&target)) {
        return "List(" + l->url + ")";
    }
    return "Invalid";
}

struct LinkCase {
    std::string text;
    LinkTarget expected;
};

void check(const std::vector<LinkCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(describe(parse_link(c.text)), describe(c.expected)) << "text: " << c.text;
    }
}

// Unicode blanks such as U+3000 are trimmed at the ends like ASCII ones, but inside the text they
// refuse it, even after a complete id.
TEST(ParseLink, TrimsWhiteSpaceAndRefusesInnerWhiteSpace) {
    check({
        {"  https://www.youtube.com/watch?v=" + k_id + "\r\n", video(k_id)},
        {"\t\u3000https://youtu.be/" + k_id + "\u00a0\u2029", video(k_id)},
        {"https://www.youtube.com/watch?v=" + k_id + " x", invalid()},
        {"https://www.youtube.com/watch?\tv=" + k_id, invalid()},
        {"https://www.youtube.com/watch?v=\u00a0" + k_id, invalid()},
        {"https://www.youtube.com/\u2003watch?v=" + k_id, invalid()},
        {"", invalid()},
        {" \n ", invalid()},
    });
}

TEST(ParseLink, ExaminesAtMostFiveHundredBytes) {
    const std::string base = "https://www.youtube.com/watch?v=" + k_id + "&x=";
    // base is 46 bytes (32 up to "v=", 11 for the id, 3 for "&x="), so 454 letters fill it up to
    // 500. It must stay within 500, or the unsigned subtraction wraps.
    const std::string exactly_500 = base + std::string(500 - base.size(), 'a');
    ASSERT_EQ(exactly_500.size(), 500u);
    // The padded case has 504 bytes and still passes, so the limit applies after trimming. At 501
    // the text is refused, not cut, although its id is complete.
    check({
        {exactly_500, video(k_id)},
        {"  " + exactly_500 + "  ", video(k_id)},
        {exactly_500 + "a", invalid()},
    });
}

TEST(ParseLink, SchemeIsOptionalAndCaseSensitive) {
    check({
        {"https://www.youtube.com/watch?v=" + k_id, video(k_id)},
        {"http://www.youtube.com/watch?v=" + k_id, video(k_id)},
        {"www.youtube.com/watch?v=" + k_id, video(k_id)},
        {"youtube.com/watch?v=" + k_id, video(k_id)},
        {"HTTPS://www.youtube.com/watch?v=" + k_id, invalid()},
        {"ftp://www.youtube.com/watch?v=" + k_id, invalid()},
    });
}

// Host letters match in either case, unlike the scheme. The whole host part is compared, so a
// port, a user name or a longer domain that begins with the right name is refused.
TEST(ParseLink, AcceptsOnlyTheSiteHostsAndTheShortLinkHost) {
    check({
        {"https://m.youtube.com/watch?v=" + k_id, video(k_id)},
        {"https://music.youtube.com/watch?v=" + k_id, video(k_id)},
        {"https://WWW.YouTube.COM/watch?v=" + k_id, video(k_id)},
        {"https://YOUTU.BE/" + k_id, video(k_id)},
        {"https://www.youtube.com:443/watch?v=" + k_id, invalid()},
        {"https://user@www.youtube.com/watch?v=" + k_id, invalid()},
        {"https://gaming.youtube.com/watch?v=" + k_id, invalid()},
        {"https://youtube.com.example.org/watch?v=" + k_id, invalid()},
        {"https://www.youtube.co/watch?v=" + k_id, invalid()},
        {"https://www.youtube.com", invalid()},
        {"https://www.youtube.com/", invalid()},
        {"https://www.youtube.com///", invalid()},
        {"https://youtu.be/", invalid()},
        {"https://youtu.be", invalid()},
    });
}

// A piece needs the exact name and an "=" to count: "v&v=ID" moves on to the second piece, while
// "v=&v=ID" stops at the empty first one and is refused.
TEST(ParseLink, WatchPagesTakeTheFirstVParameter) {
    check({
        {"https://www.youtube.com/watch?feature=share&v=" + k_id, video(k_id)},
        {"https://www.youtube.com/watch?v=" + k_id + "&list=PL123&t=42s", video(k_id)},
        {"https://www.youtube.com/watch?vx=1&v=" + k_id, video(k_id)},
        {"https://www.youtube.com/watch?v&v=" + k_id, video(k_id)},
        {"https://www.youtube.com/watch?v=" + k_id + "#t=10", video(k_id)},
        {"https://www.youtube.com/watch/?v=" + k_id, video(k_id)},
        {"https://www.youtube.com/watch/extra?v=" + k_id, video(k_id)},
        {"https://www.youtube.com/watch?v=&v=" + k_id, invalid()},
        {"https://www.youtube.com/watch?v=" + k_id + "X", invalid()},
        {"https://www.youtube.com/watch?v=dQw4w9WgXc.", invalid()},
        {"https://www.youtube.com/watch?list=PL1", invalid()},
        {"https://www.youtube.com/watch", invalid()},
        {"https://www.youtube.com/Watch?v=" + k_id, invalid()},
        // The query is found before the fragment is cut.
        {"https://www.youtube.com/watch#frag?v=" + k_id, video(k_id)},
    });
}

// Empty segments count here: in "shorts//ID" the second segment is empty, so the valid id after it
// is not used.
TEST(ParseLink, ShortsLiveEmbedAndVPathsTakeTheSecondSegment) {
    check({
        {"https://www.youtube.com/shorts/" + k_id, video(k_id)},
        {"https://www.youtube.com/shorts/" + k_id + "?feature=share", video(k_id)},
        {"https://www.youtube.com/shorts/" + k_id + "#x", video(k_id)},
        {"https://www.youtube.com/shorts/" + k_id + "/", video(k_id)},
        {"https://www.youtube.com/live/" + k_id, video(k_id)},
        {"https://www.youtube.com/embed/" + k_id + "/more", video(k_id)},
        {"https://www.youtube.com/v/" + k_id, video(k_id)},
        {"https://www.youtube.com/shorts", invalid()},
        {"https://www.youtube.com/shorts//" + k_id, invalid()},
        {"https://www.youtube.com/shorts/" + k_id.substr(0, 10), invalid()},
        {"https://www.youtube.com/Shorts/" + k_id, invalid()},
    });
}

// Extra slashes before the first segment are skipped, so "//ID" passes. In the last case nine
// ASCII bytes and two for the accented letter make 11 in UTF-8, so a length check alone would
// accept it.
TEST(ParseLink, ShortLinksTakeTheFirstPathSegment) {
    check({
        {"https://youtu.be/" + k_id, video(k_id)},
        {"youtu.be/" + k_id + "/further?t=3#x", video(k_id)},
        {"https://youtu.be/" + k_id + "?si=abc", video(k_id)},
        {"https://youtu.be//" + k_id, video(k_id)},
        {"https://youtu.be/watch?v=" + k_id, invalid()},
        // A non-ASCII character in an 11-byte id.
        {"https://youtu.be/dQw4w9WgX\u00e9", invalid()},
    });
}

// Other parameters and the fragment are dropped from the result. Escapes are not decoded, so
// "PL%201" fails on its "%".
TEST(ParseLink, PlaylistsNeedAValidListId) {
    check({
        {"https://www.youtube.com/playlist?list=PLabc-_09", list("/playlist?list=PLabc-_09")},
        {"https://m.youtube.com/playlist?x=1&list=OLAK5uy_x#top", list("/playlist?list=OLAK5uy_x")},
        {"https://www.youtube.com/playlist/ignored?list=PL1", list("/playlist?list=PL1")},
        {"https://www.youtube.com/playlist", invalid()},
        {"https://www.youtube.com/playlist?list=", invalid()},
        {"https://www.youtube.com/playlist?list=PL.1", invalid()},
        {"https://www.youtube.com/playlist?list=PL%201", invalid()},
    });
}

// Names are not held to the alphabet of list ids: "Any.Name%20" passes through undecoded. A later
// segment such as "about" gives way to "videos".
TEST(ParseLink, ChannelPagesListTheirVideos) {
    check({
        {"https://www.youtube.com/channel/UCabc", list("/channel/UCabc/videos")},
        {"https://www.youtube.com/c/SomeName/about", list("/c/SomeName/videos")},
        {"https://www.youtube.com/user/x", list("/user/x/videos")},
        {"https://www.youtube.com/user/Any.Name%20", list("/user/Any.Name%20/videos")},
        {"https://www.youtube.com/channel", invalid()},
        {"https://www.youtube.com/c", invalid()},
        {"https://www.youtube.com/c/", invalid()},
        {"https://www.youtube.com/channel//UCabc", invalid()},
    });
}

// The shorts and streams tabs survive in exact lower case; "featured", "Shorts" and the empty
// segment in "@Handle//shorts" fall back to videos.
TEST(ParseLink, HandlePagesKeepTheirCaseAndTab) {
    check({
        {"https://www.youtube.com/@Handle", list("/@Handle/videos")},
        {"https://www.youtube.com/@Handle/", list("/@Handle/videos")},
        {"https://www.youtube.com/@Handle/shorts", list("/@Handle/shorts")},
        {"https://www.youtube.com/@Handle/streams?x=1", list("/@Handle/streams")},
        {"https://www.youtube.com/@Handle/featured", list("/@Handle/videos")},
        {"https://www.youtube.com/@Handle/Shorts", list("/@Handle/videos")},
        {"https://www.youtube.com/@Handle//shorts", list("/@Handle/videos")},
        {"https://www.youtube.com/@", invalid()},
        {"https://www.youtube.com/results?search_query=x", invalid()},
    });
}

TEST(QueryParam, FirstMatchingPieceDecides) {
    struct Case {
        std::string query;
        // nullopt stands for a missing name and for an empty value alike. The views point at
        // string literals, which outlive the loop.
        std::optional<std::string_view> value;
    };
    // Pieces split at their first "=": "v==x" gives "=x", and "x=v=1" is a piece named x, so no v
    // is found.
    const Case cases[] = {
        {"v=abc", "abc"},
        {"a=1&v=abc&v=def", "abc"},
        {"v=&v=abc", std::nullopt},
        {"v&v=abc", "abc"},
        {"vv=1&v=abc", "abc"},
        {"v=a%20b", "a%20b"},
        {"v= x", " x"},
        {"v==x", "=x"},
        {"", std::nullopt},
        {"&&", std::nullopt},
        {"x=v=1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(query_param(c.query, "v"), c.value) << c.query;
    }
}

TEST(LinkHelpers, CheckIdsAndBuildAddresses) {
    EXPECT_TRUE(is_video_id("abcdefghij_"));
    EXPECT_TRUE(is_video_id("-----------"));
    EXPECT_FALSE(is_video_id("abcdefghij"));
    EXPECT_FALSE(is_video_id("abcdefghij+"));
    EXPECT_EQ(checked_list_id(std::nullopt), std::nullopt);
    EXPECT_EQ(checked_list_id(""), std::nullopt);
    EXPECT_EQ(checked_list_id("a"), "a");
    EXPECT_EQ(checked_list_id("a/b"), std::nullopt);
    // The builders turn an absent id into LinkInvalid, so an optional can be handed on without a
    // check in between.
    EXPECT_EQ(describe(playlist_url(std::nullopt)), "Invalid");
    EXPECT_EQ(describe(channel_videos_url("c", std::nullopt)), "Invalid");
    EXPECT_EQ(describe(channel_videos_url("user", "Me")), describe(list("/user/Me/videos")));
}

} // namespace
} // namespace twk
