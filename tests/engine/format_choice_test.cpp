#include "engine/video_lookup.hpp"
#include "support/youtube_answer.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

namespace twk {
namespace {

// A usable format: HTTPS with an address, plus `fields`.
Json format(const std::string& id, Json fields = Json::object()) {
    Json f = {{"format_id", id}, {"protocol", "https"}, {"url", "https://media.example/" + id}};
    f.update(fields);
    return f;
}

Json video_only(const std::string& id, const std::string& vcodec, const std::string& ext,
                const std::string& note, Json extra = Json::object()) {
    Json f = format(id, {{"vcodec", vcodec},
                         {"acodec", "none"},
                         {"ext", ext},
                         {"format_note", note},
                         {"dynamic_range", "SDR"}});
    f.update(extra);
    return f;
}

Json aac(const std::string& id, double tbr, Json extra = Json::object()) {
    Json f =
        format(id, {{"vcodec", "none"}, {"acodec", "mp4a.40.2"}, {"ext", "m4a"}, {"tbr", tbr}});
    f.update(extra);
    return f;
}

// "P:VIDEO+AUDIO@FPS" per quality, highest first.
std::string describe(const std::vector<Quality>& qualities) {
    std::string out;
    for (const auto& q : qualities) {
        if (!out.empty()) {
            out += ' ';
        }
        out += std::to_string(q.p) + ":" + q.video.format_id;
        if (q.audio) {
            out += "+" + q.audio->format_id;
        }
        out += "@" + testing::PrintToString(q.fps);
    }
    return out;
}

struct ChoiceCase {
    std::string name;
    Json formats;
    std::string expected;
};

void check(const std::vector<ChoiceCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(describe(choose_qualities(c.formats)), c.expected) << c.name;
    }
}

TEST(ChooseQualities, RankByCodecThenPenalties) {
    check({
        {"H.264 beats VP9 whatever the frame rate and size",
         {video_only("vp9", "vp9", "webm", "720p60", {{"fps", 60}, {"filesize", 900}}),
          video_only("avc", "avc1.4d401f", "mp4", "720p", {{"fps", 30}, {"filesize", 100}})},
         "720:avc@30"},
        {"an SDR VP9 beats an HDR AV1",
         {video_only("av1hdr", "av01.0.08M.10", "mp4", "1080p", {{"dynamic_range", "HDR10"}}),
          video_only("vp9", "vp09.00.40.08", "webm", "1080p")},
         "1080:vp9@30"},
        {"an empty dynamic range counts as HDR, a missing or non-text one costs nothing",
         {video_only("a", "avc1", "mp4", "480p", {{"dynamic_range", ""}}),
          video_only("b", "av01", "mp4", "480p", {{"dynamic_range", nullptr}}),
          video_only("c", "avc1", "mp4", "360p", {{"dynamic_range", 5}}),
          video_only("d", "av01", "mp4", "360p")},
         "480:b@30 360:c@30"},
        {"a muxed MP4 loses to any video-only format but wins a height alone",
         {format("18", {{"vcodec", "avc1.42001E"},
                        {"acodec", "mp4a.40.2"},
                        {"ext", "mp4"},
                        {"format_note", "360p"}}),
          video_only("243", "vp9", "webm", "360p", {{"dynamic_range", "HDR"}}),
          format("17", {{"vcodec", "avc1"},
                        {"acodec", "mp4a.40.2"},
                        {"ext", "mp4"},
                        {"width", 256},
                        {"height", 144}}),
          aac("140", 128)},
         "360:243+140@30 144:17@30"},
        {"muxed WebM and unknown codecs are never chosen",
         {format("43", {{"vcodec", "vp8.0"},
                        {"acodec", "vorbis"},
                        {"ext", "webm"},
                        {"format_note", "360p"}}),
          format("mux",
                 {{"vcodec", "vp9"}, {"acodec", "opus"}, {"ext", "webm"}, {"format_note", "480p"}}),
          video_only("hevc", "hev1.1.6", "mp4", "720p"), video_only("vp8", "vp8", "webm", "240p"),
          video_only("AVC", "AVC1", "mp4", "144p"), video_only("vp09", "vp09.00", "webm", "1440p"),
          video_only("flv", "avc1", "flv", "1080p"), video_only("noext", "avc1", "", "2160p"),
          aac("140", 128)},
         "1440:vp09+140@30"},
    });
}

TEST(ChooseQualities, FrameRateThenSizeBreakTies) {
    check({
        {"60 beats 30",
         {video_only("a", "avc1", "mp4", "1080p", {{"fps", 30}}),
          video_only("b", "avc1", "mp4", "1080p", {{"fps", 60}})},
         "1080:b@60"},
        {"59.94 counts as 59 and loses to 60 even when first and larger",
         {video_only("a", "avc1", "mp4", "1080p", {{"fps", 59.94}, {"filesize", 999}}),
          video_only("b", "avc1", "mp4", "1080p", {{"fps", 60}, {"filesize", 1}})},
         "1080:b@60"},
        {"59.5 and 59.94 tie on frame rate, so the larger size wins",
         {video_only("a", "avc1", "mp4", "1080p", {{"fps", 59.94}, {"filesize", 10}}),
          video_only("b", "avc1", "mp4", "1080p", {{"fps", 59.5}, {"filesize", 11}})},
         "1080:b@59.5"},
        {"equal rates: the larger video wins",
         {video_only("a", "avc1", "mp4", "720p", {{"fps", 60}, {"filesize", 10}}),
          video_only("b", "avc1", "mp4", "720p", {{"fps", 60}, {"filesize_approx", 20.7}})},
         "720:b@60"},
        {"a full tie keeps the earlier format",
         {video_only("a", "avc1", "mp4", "720p", {{"fps", 60}, {"filesize", 10}}),
          video_only("b", "avc1", "mp4", "720p", {{"fps", 60}, {"filesize", 10}})},
         "720:a@60"},
        {"a missing frame rate counts as 30",
         {video_only("a", "avc1", "mp4", "720p", {{"fps", nullptr}}),
          video_only("b", "avc1", "mp4", "720p", {{"fps", 29.97}})},
         "720:a@30"},
    });
}

TEST(ChooseQualities, OnlyPlainHttpsWithoutDrm) {
    check({
        {"other protocols, a missing address or DRM exclude a format",
         {video_only("m3u8", "avc1", "mp4", "1080p", {{"protocol", "m3u8_native"}}),
          video_only("http", "avc1", "mp4", "1080p", {{"protocol", "http"}}),
          video_only("HTTPS", "avc1", "mp4", "1080p", {{"protocol", "HTTPS"}}),
          video_only("dash", "avc1", "mp4", "1080p", {{"protocol", "http_dash_segments"}}),
          video_only("nourl", "avc1", "mp4", "1080p", {{"url", nullptr}}),
          video_only("drm", "avc1", "mp4", "1080p", {{"has_drm", true}}),
          video_only("vp9", "vp9", "webm", "1080p")},
         "1080:vp9@30"},
        {"has_drm other than the boolean true does not exclude",
         {video_only("a", "avc1", "mp4", "720p", {{"has_drm", "true"}}),
          video_only("b", "avc1", "mp4", "480p", {{"has_drm", 1}}),
          video_only("c", "avc1", "mp4", "360p", {{"has_drm", false}})},
         "720:a@30 480:b@30 360:c@30"},
        {"DRM or a non-HTTPS protocol excludes an audio format too",
         {aac("drm", 200, {{"has_drm", true}}), aac("hls", 300, {{"protocol", "m3u8"}}),
          aac("ok", 50), video_only("v", "avc1", "mp4", "720p")},
         "720:v+ok@30"},
    });
}

TEST(ChooseQualities, AudioChoice) {
    const Json v = video_only("v", "avc1", "mp4", "720p");
    check({
        {"language preference before bit rate",
         {aac("en", 48, {{"language_preference", 10}}), aac("dub", 256), v},
         "720:v+en@30"},
        {"equal preferences: the higher bit rate",
         {aac("hi", 129.5), aac("lo", 48.8), v},
         "720:v+hi@30"},
        {"bit rates equal to two decimals: the later one",
         {aac("first", 128.001), aac("second", 128.004), v},
         "720:v+second@30"},
        {"a float or a huge preference counts as -1",
         {aac("a", 100, {{"language_preference", 5.0}}), aac("b", 90),
          aac("c", 80, {{"language_preference", 18446744073709551615ull}}), v},
         "720:v+a@30"},
        {"a dynamic-range-compressed track is never the audio",
         {aac("140-drc", 300), aac("139", 48), v},
         "720:v+139@30"},
        {"only AAC without picture qualifies",
         {format("opus", {{"acodec", "opus"}, {"vcodec", "none"}, {"ext", "webm"}}),
          format("ac", {{"acodec", "mp4"}, {"vcodec", "none"}}),
          format("muxed", {{"acodec", "mp4a.40.2"},
                           {"vcodec", "avc1"},
                           {"ext", "mp4"},
                           {"format_note", "360p"}}),
          aac("empty-v", 64, {{"vcodec", ""}}), v},
         "720:v+empty-v@30 360:muxed@30"},
    });
}

TEST(ChooseQualities, SoundRules) {
    check({
        {"no sound anywhere: video-only formats stand alone",
         {video_only("a", "avc1", "mp4", "720p"), video_only("b", "vp9", "webm", "480p")},
         "720:a@30 480:b@30"},
        {"sound only in Opus: video-only formats are skipped, muxed MP4 remains",
         {format("251", {{"acodec", "opus"}, {"vcodec", "none"}, {"ext", "webm"}}),
          video_only("137", "avc1", "mp4", "1080p"),
          format("18", {{"vcodec", "avc1"},
                        {"acodec", "mp4a.40.2"},
                        {"ext", "mp4"},
                        {"format_note", "360p"}})},
         "360:18@30"},
        {"sound in an unusable format still counts as sound",
         {format("hls", {{"protocol", "m3u8_native"}, {"acodec", "mp4a.40.2"}, {"vcodec", "none"}}),
          video_only("137", "avc1", "mp4", "1080p")},
         ""},
    });
}

TEST(ChooseQualities, HeightLabels) {
    check({
        {"notes with a height",
         {video_only("a", "avc1", "mp4", "2160p60 HDR", {{"width", 1}, {"height", 1}}),
          video_only("b", "avc1", "mp4", "1080p60"), video_only("c", "avc1", "mp4", "0p")},
         "2160:a@30 1080:b@30 0:c@30"},
        {"notes without one fall back to the smaller dimension",
         {video_only("portrait", "avc1", "mp4", "DASH video", {{"width", 1080}, {"height", 1920}}),
          video_only("p720", "avc1", "mp4", "p720", {{"width", 1280}, {"height", 720}}),
          video_only("bare", "avc1", "mp4", "480", {{"width", 854}, {"height", 480}}),
          video_only("nonote", "avc1", "mp4", "",
                     {{"format_note", nullptr}, {"width", 256}, {"height", 144}})},
         "1080:portrait@30 720:p720@30 480:bare@30 144:nonote@30"},
        {"no height at all, a zero or float dimension, or an overlong number skip the format",
         {video_only("none", "avc1", "mp4", "DASH"),
          video_only("zero", "avc1", "mp4", "x", {{"width", 0}, {"height", 720}}),
          video_only("float", "avc1", "mp4", "x", {{"width", 1920.0}, {"height", 1080}}),
          video_only("neg", "avc1", "mp4", "x", {{"width", -1}, {"height", 1080}}),
          video_only("big", "avc1", "mp4", "4294967296p"),
          video_only("max", "avc1", "mp4", "4294967295p")},
         "4294967295:max@30"},
        {"the smaller dimension is cut to its low 32 bits only after the zero test",
         {video_only("wide", "avc1", "mp4", "x",
                     {{"width", 4294968376ull}, {"height", 8589934592ull}}),
          video_only("wrap", "avc1", "mp4", "x",
                     {{"width", 4294967296ull}, {"height", 4294967297ull}})},
         "1080:wide@30 0:wrap@30"},
    });
}

TEST(ChooseQualities, RealisticYoutubeAnswer) {
    const Json answer = Json::parse(test::k_youtube_answer);
    const auto verdict = read_engine_answer(answer);
    ASSERT_TRUE(verdict.info);
    const VideoInfo& info = *verdict.info;
    EXPECT_EQ(info.id, "aqz-KE-bpKQ");
    EXPECT_EQ(info.title, "Big Buck Bunny 60fps 4K \u2014 Official Blender Foundation Short Film");
    EXPECT_EQ(info.channel, "Blender");
    EXPECT_EQ(info.duration, 635.0);
    EXPECT_EQ(describe(info.qualities), "2160:401+140@60 1440:400+140@60 1080:299+140@60 "
                                        "720:298+140@60 480:135+140@30 360:134+140@30 "
                                        "240:133+140@30 144:160+140@30");
    const std::uint64_t video_sizes[] = {420033456, 190022345, 120034567, 33018342,
                                         11802234,  5801234,   2801234,   1412345};
    for (std::size_t i = 0; i < info.qualities.size(); ++i) {
        const Quality& q = info.qualities[i];
        EXPECT_EQ(q.video.size, video_sizes[i]);
        EXPECT_FALSE(q.video.is_webm);
        EXPECT_TRUE(q.video.url.starts_with("https://rr3---"));
        ASSERT_TRUE(q.audio);
        EXPECT_EQ(q.audio->size, 10270016u);
        EXPECT_FALSE(q.audio->is_webm);
    }
}

TEST(ReadFormat, SizeIdsAndContainer) {
    struct Case {
        Json format;
        std::uint64_t size;
        bool is_webm;
    };
    const Case cases[] = {
        {{{"filesize", 123}, {"filesize_approx", 999}, {"ext", "webm"}}, 123, true},
        {{{"filesize", 0}, {"filesize_approx", 999}}, 0, false},
        {{{"filesize", 1.0}, {"filesize_approx", 999.9}}, 999, false},
        {{{"filesize", -5}, {"filesize_approx", 7}}, 7, false},
        {{{"filesize", nullptr}, {"filesize_approx", -3.5}}, 0, false},
        {{{"filesize", "12"}, {"filesize_approx", 1e30}}, UINT64_MAX, false},
        {{{"filesize", 18446744073709551615ull}}, UINT64_MAX, false},
        {{{"filesize_approx", "5"}, {"ext", "WEBM"}}, 0, false},
        {Json::object(), 0, false},
    };
    for (const auto& c : cases) {
        const StreamFormat f = read_format(c.format);
        EXPECT_EQ(f.size, c.size) << c.format;
        EXPECT_EQ(f.is_webm, c.is_webm) << c.format;
        EXPECT_EQ(f.format_id, "");
        EXPECT_EQ(f.url, "");
    }
    const StreamFormat f = read_format(format("140"));
    EXPECT_EQ(f.format_id, "140");
    EXPECT_EQ(f.url, "https://media.example/140");
}

TEST(IsMp4aAudio, AacWithoutPictureOrCompression) {
    struct Case {
        Json format;
        bool expected;
    };
    const Case cases[] = {
        {{{"acodec", "mp4a.40.2"}, {"vcodec", "none"}}, true},
        {{{"acodec", "mp4a"}}, true},
        {{{"acodec", "mp4a.40.5"}, {"vcodec", ""}, {"format_id", "139"}}, true},
        {{{"acodec", "mp4"}, {"vcodec", "none"}}, false},
        {{{"acodec", "MP4A.40.2"}, {"vcodec", "none"}}, false},
        {{{"acodec", "mp4a.40.2"}, {"vcodec", "avc1"}}, false},
        {{{"acodec", "mp4a.40.2"}, {"format_id", "140-drc"}}, false},
        {{{"acodec", "mp4a.40.2"}, {"format_id", "drc"}}, false},
        {{{"acodec", "opus"}}, false},
        {{{"vcodec", "none"}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_mp4a_audio(c.format), c.expected) << c.format;
    }
}

TEST(ReadEngineAnswer, LiveStatusesFallbacksAndUnusableAnswers) {
    const Json formats = Json::array({video_only("v", "avc1", "mp4", "720p")});
    struct Case {
        Json answer;
        std::optional<std::string> live_message;
        bool usable;
    };
    const Case cases[] = {
        {{{"id", "abc"}, {"formats", formats}, {"live_status", "is_upcoming"}},
         "This video hasn't started yet.",
         false},
        {{{"id", "abc"}, {"formats", formats}, {"live_status", "is_live"}},
         "This is a live stream. It can be downloaded after it ends.",
         false},
        {{{"id", "abc"}, {"formats", formats}, {"live_status", "post_live"}},
         "This live stream just ended. YouTube is still preparing the video, try again later.",
         false},
        {{{"id", "abc"}, {"formats", formats}, {"live_status", "was_live"}}, std::nullopt, true},
        {{{"id", "abc"}, {"formats", formats}, {"live_status", "IS_LIVE"}}, std::nullopt, true},
        {{{"id", 5}, {"formats", formats}, {"live_status", "is_live"}}, std::nullopt, false},
        {{{"formats", formats}}, std::nullopt, false},
        {{{"id", "abc"}}, std::nullopt, false},
        {{{"id", "abc"}, {"formats", Json::object()}}, std::nullopt, false},
        {{{"id", "abc"}, {"formats", Json::array({format("x")})}}, std::nullopt, false},
        {Json::array(), std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto verdict = read_engine_answer(c.answer);
        EXPECT_EQ(verdict.live_message, c.live_message) << c.answer;
        EXPECT_EQ(verdict.info.has_value(), c.usable) << c.answer;
    }

    struct Fields {
        Json extra;
        std::string title;
        std::string channel;
        double duration;
    };
    const Fields fields[] = {
        {Json::object(), "Video", "", 0.0},
        {{{"title", 7}, {"channel", nullptr}, {"uploader", "Up"}, {"duration", 12}},
         "Video",
         "Up",
         12.0},
        {{{"title", "T"}, {"channel", "Ch"}, {"uploader", "Up"}, {"duration", 12.5}},
         "T",
         "Ch",
         12.5},
        {{{"duration", "12"}, {"uploader", 3}}, "Video", "", 0.0},
    };
    for (const auto& f : fields) {
        Json answer = {{"id", "abc"}, {"formats", formats}};
        answer.update(f.extra);
        const auto info = read_engine_answer(answer).info;
        ASSERT_TRUE(info);
        EXPECT_EQ(info->title, f.title);
        EXPECT_EQ(info->channel, f.channel);
        EXPECT_EQ(info->duration, f.duration);
    }
}

} // namespace
} // namespace twk
