// Joins of ffmpeg-made streams, checked by ffprobe and a full decode.

#include "cases.hpp"
#include "media.hpp"
#include "mux/joiner.hpp"
#include "support/temp_dir.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace twk::mux {
namespace {

using test::media_dir;
using test::probe_streams;
using test::StreamInfo;

// One row of the test table. The codecs are those expected in the output, in track order with the
// video first, and their number is also the expected number of streams.
struct JoinCase {
    const char* name;
    const char* video;
    bool webm;
    const char* audio; // nullptr: video alone
    std::vector<std::string> codecs;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const JoinCase& c, std::ostream* os) {
    *os << c.name;
}

class MediaJoin : public ::testing::TestWithParam<JoinCase> {};

// One frame of the stream: 1/30 s of video, 1024 samples of 44.1 kHz audio.
double frame_seconds(const std::string& codec) {
    return codec == "aac" ? 1024.0 / 44100 : 1.0 / 30;
}

void expect_same_stream(const StreamInfo& in, const StreamInfo& out) {
    const double frame = frame_seconds(out.codec);
    EXPECT_EQ(out.codec, in.codec);
    // A join copies samples without encoding them again, so the sizes must agree one by one in
    // decode order.
    EXPECT_EQ(out.packet_sizes, in.packet_sizes) << out.codec << ": the samples changed";
    // The lines below dereference all four values. A failed ASSERT leaves only this helper; the
    // calling test goes on.
    ASSERT_TRUE(in.start && in.duration && out.start && out.duration) << out.codec;
    EXPECT_NEAR(*out.start, 0.0, 1e-6) << out.codec;
    // ffmpeg shows the stream's edit on a fragmented input as a negative start
    // but applies it to the joined file, where the frames before the edit's
    // start are decoded and dropped.
    const long hidden = *in.start < 0 ? std::lround(-*in.start / frame) : 0;
    // An AAC input that starts at -1024/44100 = -0.0232 s has lround(0.0232 / 0.0232) = 1 hidden
    // frame, so 50 input frames must come out as 49.
    EXPECT_EQ(out.frames, in.frames - hidden) << out.codec;
    // Ends are compared, not durations, because the hidden part counts in the input's duration:
    // -0.0232 + 1.0232 and 0 + 1.0 both end at 1.0 s. One frame of difference is allowed.
    EXPECT_NEAR(*out.start + *out.duration, *in.start + *in.duration, frame) << out.codec;
}

TEST_P(MediaJoin, PlaysLikeItsInputs) {
    const JoinCase& c = GetParam();
    twk::test::TempDir dir;
    MuxRequest request;
    request.video_path = media_dir() / c.video;
    request.is_webm = c.webm;
    // Must agree with the 1/30 s frame that frame_seconds assumes for video.
    request.fps = 30;
    if (c.audio) {
        request.audio_path = media_dir() / c.audio;
    }
    request.out_path = dir / "out.mp4";

    const Status joined = join_streams(request);
    ASSERT_TRUE(joined) << joined.error();

    const auto out = probe_streams(request.out_path);
    // An ASSERT, since out[0] and out[1] are indexed further down on the strength of this count.
    ASSERT_EQ(out.size(), c.codecs.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].codec, c.codecs[i]);
    }

    const auto video_in = probe_streams(request.video_path);
    ASSERT_EQ(video_in.size(), 1u);
    expect_same_stream(video_in[0], out[0]);
    if (c.audio) {
        const auto audio_in = probe_streams(*request.audio_path);
        ASSERT_EQ(audio_in.size(), 1u);
        expect_same_stream(audio_in[0], out[1]);
    }
    // The probe compares sizes and times; only decoding shows whether the sample bytes are still
    // the right ones.
    EXPECT_EQ(test::decode_errors(request.out_path), "");
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, MediaJoin,
    ::testing::Values(
        JoinCase{"h264_aac", "h264.mp4", false, "aac.mp4", {"h264", "aac"}},
        JoinCase{"h264_bframes_aac", "h264_bframes.mp4", false, "aac.mp4", {"h264", "aac"}},
        JoinCase{"h264_alone", "h264.mp4", false, nullptr, {"h264"}},
        JoinCase{"av1_aac", "av1.mp4", false, "aac.mp4", {"av1", "aac"}},
        JoinCase{"vp9_webm_aac", "vp9.webm", true, "aac.mp4", {"vp9", "aac"}},
        JoinCase{"vp9_webm_alone", "vp9.webm", true, nullptr, {"vp9"}}),
    test::CaseName());

#ifdef TWK_JOIN_TOOL
TEST(JoinTool, ExitsZeroSilentlyOnSuccess) {
    twk::test::TempDir dir;
    // The fractional rate also checks that --fps takes more than whole numbers.
    const auto result = test::run_command(
        {TWK_JOIN_TOOL, "--video", (media_dir() / "vp9.webm").string(), "--webm", "--fps", "29.97",
         "--audio", (media_dir() / "aac.mp4").string(), "--out", (dir / "out.mp4").string()});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(probe_streams(dir / "out.mp4").size(), 2u);
}

TEST(JoinTool, PrintsTheJoinErrorAndExitsOne) {
    twk::test::TempDir dir;
    // A WebM file read as fragmented MP4 has no top-level "moov".
    const auto result =
        test::run_command({TWK_JOIN_TOOL, "--video", (media_dir() / "vp9.webm").string(), "--out",
                           (dir / "out.mp4").string()});
    // Exit code 1 stands for a join that failed, as opposed to 2 for arguments that were refused.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "the downloaded stream is incomplete\n");
    EXPECT_EQ(result.out, "");
}

TEST(JoinTool, RefusesInputsItCannotJoinAndWritesNothing) {
    twk::test::TempDir dir;
    // Opening a FIFO for reading normally blocks until a writer appears, so a tool that simply
    // opened its input would hang here and the test with it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string fifo = (dir / "fifo").string();
    const std::string h264 = (media_dir() / "h264.mp4").string();
    const std::string aac = (media_dir() / "aac.mp4").string();
    // Each case pairs the arguments added after --out with the exact error text, line end
    // included.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        // A file without sound given as the audio.
        {{"--video", h264, "--audio", h264}, "no audio in the file\n"},
        // A FIFO that no one writes to must not hold the join.
        {{"--video", fifo, "--audio", aac}, "not a regular file\n"},
        {{"--video", h264, "--audio", fifo}, "not a regular file\n"},
        {{"--video", fifo, "--webm"}, "not a regular file\n"},
    };
    for (const auto& [args, err] : cases) {
        std::vector<std::string> command = {TWK_JOIN_TOOL, "--out", (dir / "out.mp4").string()};
        command.insert(command.end(), args.begin(), args.end());
        const auto result = test::run_command(command);
        EXPECT_EQ(result.exit_code, 1) << testing::PrintToString(args);
        EXPECT_EQ(result.err, err);
        EXPECT_EQ(result.out, "");
        // All cases share one output path, so this has to hold after every run and not just after
        // the last.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.mp4"));
    }
}

TEST(JoinTool, RejectsBadArgumentsWithUsage) {
    // The empty list runs the tool with no arguments at all. Among the rates, "nan" fails every
    // comparison, so a check written as "refuse if <= 0" would let it through; "-0" equals 0; and
    // "1e999" is too large for a double and overflows to infinity.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--video", "v.mp4"},
        {"--out", "o.mp4"},
        {"--video", "v.mp4", "--out", "o.mp4", "--fps", "fast"},
        {"--video", "v.mp4", "--out", "o.mp4", "--fps", "nan"},
        // A frame rate sets the last frame's duration: it must be above 0 and finite.
        {"--video", "v.mp4", "--out", "o.mp4", "--fps", "0"},
        {"--video", "v.mp4", "--out", "o.mp4", "--fps", "-0"},
        {"--video", "v.mp4", "--out", "o.mp4", "--fps", "-30"},
        {"--video", "v.mp4", "--out", "o.mp4", "--fps", "inf"},
        {"--video", "v.mp4", "--out", "o.mp4", "--fps", "-inf"},
        {"--video", "v.mp4", "--out", "o.mp4", "--fps", "1e999"},
        {"--video", "v.mp4", "--out", "o.mp4", "--volume", "3"},
        {"--video", "v.mp4", "--out"},
    };
    for (const auto& args : bad) {
        std::vector<std::string> command = {TWK_JOIN_TOOL};
        command.insert(command.end(), args.begin(), args.end());
        const auto result = test::run_command(command);
        EXPECT_EQ(result.exit_code, 2) << testing::PrintToString(args);
        // Only the start of the usage line is looked for, anywhere in the output, so a message
        // before it does not fail the test.
        EXPECT_NE(result.err.find("usage: tarnwick-join --video PATH"), std::string::npos);
    }
}
#endif

} // namespace
} // namespace twk::mux
