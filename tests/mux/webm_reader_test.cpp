/*
 * Builds small WebM files from EBML elements and checks how they become a track on a 90 kHz clock.
 * The first tests take the parts alone: variable-length integers, read from a BytesStream, and the
 * time conversions. The others pass whole files through read(), where a frame lasts until the next
 * one and the frame rate only settles the last. They check that offsets lead back to the frame
 * bytes, how the header shapes the vp09 sample entry, and which damage is an error and which
 * merely ends the walk.
 */
#include "builders.hpp"
#include "cases.hpp"
#include "mux/webm_reader.hpp"
#include "support/temp_dir.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace twk::mux {
namespace {

using namespace test;

Result<Track> read(const Bytes& file, double fps = 30) {
    MemorySource source(file);
    return read_webm_track(source, fps);
}

class BytesStream final : public ByteStream {
public:
    explicit BytesStream(Bytes data) : m_data(std::move(data)) {}
    Result<std::uint8_t> read_byte() override {
        if (m_pos >= m_data.size()) {
            return error("end");
        }
        return m_data[m_pos++];
    }
    std::size_t position() const { return m_pos; }

private:
    Bytes m_data;
    std::size_t m_pos = 0;
};

struct VintCase {
    Bytes bytes;
    VintMode mode;
    std::uint64_t value;
    std::uint32_t length;
};

// The leading zero bits of the first byte give the length, and the first set bit is a marker. An
// ID keeps the marker while a size drops it, so 0x81 is 0x81 as an ID and 1 as a size. A size
// whose value bits are all ones means unknown: 0x7F 0xFF is unknown, but 0x7F 0xFE is 0x3FFE.
TEST(EbmlVint, ReadsIdsAndSizes) {
    const std::vector<VintCase> cases = {
        {{0x81}, VintMode::Size, 1, 1},
        {{0x81}, VintMode::Id, 0x81, 1},
        {{0x40, 0x02}, VintMode::Size, 2, 2},
        {{0x1A, 0x45, 0xDF, 0xA3}, VintMode::Id, 0x1A45DFA3, 4},
        {{0x10, 0x00, 0x01, 0x00}, VintMode::Size, 256, 4},
        {{0xFF}, VintMode::Size, k_ebml_unknown_size, 1},
        {{0xFF}, VintMode::Id, 0xFF, 1},
        {{0x7F, 0xFF}, VintMode::Size, k_ebml_unknown_size, 2},
        {{0x7F, 0xFE}, VintMode::Size, 0x3FFE, 2},
        {{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, VintMode::Size, k_ebml_unknown_size, 8},
        {{0x01, 0, 0, 0, 0, 0, 0, 5}, VintMode::Size, 5, 8},
    };
    for (const VintCase& c : cases) {
        BytesStream in(c.bytes);
        auto vint = read_ebml_vint(in, c.mode);
        ASSERT_TRUE(vint) << testing::PrintToString(c.bytes);
        EXPECT_EQ(vint->value, c.value) << testing::PrintToString(c.bytes);
        EXPECT_EQ(vint->length, c.length);
    }
}

TEST(EbmlVint, FailsOnZeroAndOnAShortSource) {
    // A first byte of 0 has no marker bit, so it gives no length. 0x20 announces three bytes and
    // only two are there, so the source's own error comes through.
    BytesStream zero({0x00, 0x81});
    EXPECT_EQ(read_ebml_vint(zero, VintMode::Size).error(), "bad ebml");
    BytesStream cut({0x20, 0x01});
    EXPECT_EQ(read_ebml_vint(cut, VintMode::Id).error(), "end");
    BytesStream empty({});
    EXPECT_EQ(read_ebml_vint(empty, VintMode::Id).error(), "end");
}

// The result is ticks times scale in nanoseconds, times 90000, divided by 10^9: 33 ms gives 33 *
// 90 = 2970. A result too large for 64 bits stops at the maximum.
TEST(WebmTime, ConvertsToNinetyKilohertzExactly) {
    EXPECT_EQ(webm_time_to_90k(33, 1'000'000), 2970u);
    EXPECT_EQ(webm_time_to_90k(67, 1'000'000), 6030u);
    EXPECT_EQ(webm_time_to_90k(1'000'000, 1), 90u);
    EXPECT_EQ(webm_time_to_90k(1, 1), 0u);
    // 2^40 ms: far beyond 64-bit nanoseconds, still exact.
    EXPECT_EQ(webm_time_to_90k(std::uint64_t{1} << 40, 1'000'000), (std::uint64_t{1} << 40) * 90);
    EXPECT_EQ(webm_time_to_90k(UINT64_MAX, UINT64_MAX), UINT64_MAX);
}

// The duration is 90000 divided by a rate held between 1 and 240: 29.97 gives 3003, and 500 gives
// 90000 / 240 = 375. Zero, negative and NaN rates come out as one second.
TEST(WebmTime, LastFrameDurationFollowsTheFrameRate) {
    const std::vector<std::pair<double, std::uint32_t>> cases = {
        {30, 3000},
        {60, 1500},
        {29.97, 3003},
        {0, 90000},
        {-5, 90000},
        {500, 375},
        {240, 375},
        {std::numeric_limits<double>::infinity(), 375},
        {std::nan(""), 90000},
        {1, 90000},
    };
    for (auto [fps, duration] : cases) {
        EXPECT_EQ(last_frame_duration(fps), duration) << fps;
    }
}

TEST(WebmReader, ReadsFramesFromUnknownSizeSegmentAndCluster) {
    const Bytes head = webm_head({});
    const Bytes live_cluster =
        cat({unknown_size_master(0x1F43B675), uint_element(0xE7, 0),
             simple_block(0, true, text("frame-0")), simple_block(33, false, text("frame-1")),
             simple_block(67, false, text("frame-2"))});
    const Bytes file = cat({head, live_cluster});
    auto track = read(file, 30);
    ASSERT_TRUE(track) << track.error();
    ASSERT_EQ(track->samples.size(), 3u);
    // Durations are gaps between converted times: 33 ms and 67 ms are 2970 and 6030, which leaves
    // 3060 for the second frame. The last frame has no successor and takes 90000 / 30 from the
    // frame rate.
    EXPECT_EQ(track->samples[0].duration, 2970u);
    EXPECT_EQ(track->samples[1].duration, 3060u);
    EXPECT_EQ(track->samples[2].duration, 3000u);
    EXPECT_TRUE(track->samples[0].sync);
    EXPECT_FALSE(track->samples[1].sync);
    const char* names[] = {"frame-0", "frame-1", "frame-2"};
    for (std::size_t i = 0; i < 3; ++i) {
        const Sample& s = track->samples[i];
        EXPECT_EQ(s.cts_offset, 0);
        ASSERT_EQ(s.size, 7u);
        EXPECT_EQ(Bytes(file.begin() + static_cast<long>(s.offset),
                        file.begin() + static_cast<long>(s.offset + s.size)),
                  text(names[i]));
    }
    EXPECT_EQ(track->timescale, 90000u);
    EXPECT_EQ(track->media_time, 0);
    EXPECT_TRUE(track->is_video);
    EXPECT_EQ(track->width, 320u);
    EXPECT_EQ(track->height, 240u);
}

TEST(WebmReader, UsesClusterTimesAndTheTimecodeScale) {
    // A scale of 0 is read as 1: the times are nanoseconds.
    WebmShape shape;
    shape.timecode_scale = 0;
    const Bytes file =
        cat({webm_head(shape), cluster(1'000'000, {simple_block(0, true, text("a"))}),
             cluster(2'000'000, {simple_block(0, false, text("b"))})});
    auto track = read(file, 60);
    ASSERT_TRUE(track) << track.error();
    ASSERT_EQ(track->samples.size(), 2u);
    // Both blocks sit at relative time 0, so the gap comes from the clusters alone: 1,000,000 ns
    // is 1 ms, or 90 units.
    EXPECT_EQ(track->samples[0].duration, 90u);
    EXPECT_EQ(track->samples[1].duration, 1500u);
}

TEST(WebmReader, ClampsNegativeTimesAndBackwardSteps) {
    // Cluster 10 ms with a block at -20 ms starts at 0; a block earlier than
    // its predecessor gives the predecessor duration 0.
    const Bytes file = cat({webm_head({}), cluster(10, {simple_block(-20, true, text("a")),
                                                        simple_block(50, false, text("b")),
                                                        simple_block(40, false, text("c"))})});
    auto track = read(file);
    ASSERT_TRUE(track) << track.error();
    ASSERT_EQ(track->samples.size(), 3u);
    // The first block's 10 - 20 = -10 ms becomes 0 and the second is at 10 + 50 = 60 ms, so the
    // first lasts 60 ms. The third, at 50 ms, lies before the second.
    EXPECT_EQ(track->samples[0].duration, webm_time_to_90k(60, 1'000'000));
    EXPECT_EQ(track->samples[1].duration, 0u);
    EXPECT_EQ(track->samples[2].duration, 3000u);
}

// A block inside a group has no keyframe flag, unlike a simple block, so the position decides: the
// first frame is taken as sync.
TEST(WebmReader, BlockGroupsMarkOnlyTheFirstFrameAsKey) {
    const Bytes file =
        cat({webm_head({}), cluster(0, {block_group(0, text("a")), block_group(33, text("b")),
                                        block_group(67, text("c"))})});
    auto track = read(file);
    ASSERT_TRUE(track) << track.error();
    ASSERT_EQ(track->samples.size(), 3u);
    EXPECT_TRUE(track->samples[0].sync);
    EXPECT_FALSE(track->samples[1].sync);
    EXPECT_FALSE(track->samples[2].sync);
}

TEST(WebmReader, TakesBlocksOfAnyTrackAsVideoFrames) {
    const Bytes file =
        cat({webm_head({}), cluster(0, {simple_block(0, true, text("v")),
                                        simple_block(0, true, text("other"), 0x82)})});
    auto track = read(file);
    ASSERT_TRUE(track) << track.error();
    EXPECT_EQ(track->samples.size(), 2u);
}

TEST(WebmReader, SkipsBlocksOfFourBytesOrLess) {
    // Track number, two time bytes and flags fill the four bytes, which leaves no frame data. Such
    // a block adds no sample, so a file with nothing else has no video.
    const Bytes four_bytes = element(0xA3, Bytes{0x81, 0, 0, 0x80});
    const Bytes file =
        cat({webm_head({}), cluster(0, {four_bytes, simple_block(0, true, text("x"))})});
    auto track = read(file);
    ASSERT_TRUE(track) << track.error();
    EXPECT_EQ(track->samples.size(), 1u);

    EXPECT_EQ(read(cat({webm_head({}), cluster(0, {four_bytes})})).error(), "no video in the file");
}

class WebmFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WebmFailure, GivesItsText) {
    EXPECT_EQ(read(GetParam().file).error(), GetParam().error);
}

Bytes one_frame_file() {
    return cat({webm_head({}), cluster(0, {simple_block(0, true, text("frame-data"))})});
}

// Shortens its own copy. The drop must not exceed the size, or the unsigned subtraction would
// wrap.
Bytes cut(Bytes data, std::size_t drop) {
    data.resize(data.size() - drop);
    return data;
}

// Data that does not start like EBML yields no video rather than an error of its own: the MP4 case
// begins with a zero byte. A width of 0 counts as no video even when a frame is there. Bits 0x02
// and 0x04 of a block's flags select lacing, so 0x02 and 0x06 are refused, and so is a track
// number of two bytes. An unknown size is meant for containers, so a plain value with size 0xFF
// cannot be read.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebmFailure,
    ::testing::Values(
        FailureCase{"empty", {}, "no video in the file"},
        FailureCase{"mp4_file", cat({be32(0x18), text("ftyp"), zeros(16)}), "no video in the file"},
        FailureCase{"no_blocks", webm_head({}), "no video in the file"},
        FailureCase{"no_width",
                    cat({webm_head({.width = 0}), cluster(0, {simple_block(0, true, text("x"))})}),
                    "no video in the file"},
        FailureCase{
            "xiph_laced",
            cat({webm_head({}), cluster(0, {simple_block(0, true, text("xy"), 0x81, 0x02)})}),
            "unsupported webm"},
        FailureCase{
            "ebml_laced",
            cat({webm_head({}), cluster(0, {simple_block(0, true, text("xy"), 0x81, 0x06)})}),
            "unsupported webm"},
        FailureCase{
            "two_byte_track_number",
            cat({webm_head({}), cluster(0, {element(0xA3, Bytes{0x40, 0x81, 0, 0, 0x80, 'x'})})}),
            "unsupported webm"},
        FailureCase{"cut_inside_a_block", cut(one_frame_file(), 3),
                    "the downloaded stream is incomplete"},
        FailureCase{"unknown_size_value",
                    cat({webm_head({}), ebml_id(0xB0), Bytes{0xFF}, Bytes{0x01}}),
                    "the downloaded stream is incomplete"}),
    test::CaseName());

// Each file has one whole frame and then an element header that breaks off or is invalid. The walk
// ends there without an error, unlike a cut inside a block's data.
TEST(WebmReader, ACutInAnElementHeaderKeepsTheFramesBefore) {
    const Bytes file = cat({one_frame_file(), ebml_id(0x1F43B675)});
    auto track = read(file);
    ASSERT_TRUE(track) << track.error();
    EXPECT_EQ(track->samples.size(), 1u);

    // Half of a two-byte size.
    auto half_size = read(cat({one_frame_file(), Bytes{0xA3, 0x40}}));
    ASSERT_TRUE(half_size) << half_size.error();
    EXPECT_EQ(half_size->samples.size(), 1u);

    // A zero byte where an ID should start ends the walk too.
    auto zero = read(cat({one_frame_file(), Bytes{0x00, 0xA3, 0x85, 1, 2, 3, 4, 5}}));
    ASSERT_TRUE(zero) << zero.error();
    EXPECT_EQ(zero->samples.size(), 1u);
}

// The "vp09" entry: 78-byte body, "vpcC" (20 bytes) and "colr" (19 bytes).
struct Vp09 {
    Bytes body, vpcc, colr;
};

// The cuts follow the sizes: 8 + 78 = 86, 86 + 20 = 106, 106 + 19 = 125. The body loses the
// entry's header, while vpcc and colr keep theirs, so their data starts at index 8. EXPECT is used
// because gtest's ASSERT macros need a function that returns void.
Vp09 split_entry(const Bytes& entry) {
    EXPECT_EQ(entry.size(), 125u);
    EXPECT_EQ(Bytes(entry.begin(), entry.begin() + 8), cat({be32(125), text("vp09")}));
    Vp09 out;
    out.body.assign(entry.begin() + 8, entry.begin() + 86);
    out.vpcc.assign(entry.begin() + 86, entry.begin() + 106);
    out.colr.assign(entry.begin() + 106, entry.end());
    EXPECT_EQ(Bytes(out.vpcc.begin(), out.vpcc.begin() + 8), cat({be32(20), text("vpcC")}));
    EXPECT_EQ(Bytes(out.colr.begin(), out.colr.begin() + 8), cat({be32(19), text("colr")}));
    return out;
}

TEST(WebmReader, BuildsTheVp09EntryWithDefaults) {
    // The width 0x10780 does not fit the entry's 16-bit field, which gets 0x0780, while the track
    // keeps the whole value.
    auto track = read(cat({webm_head({.width = 0x10780, .height = 1080}),
                           cluster(0, {simple_block(0, true, text("x"))})}));
    ASSERT_TRUE(track) << track.error();
    const Vp09 vp09 = split_entry(track->entry);
    Bytes body(78, 0);
    body[7] = 1;
    body[24] = 0x07, body[25] = 0x80; // low 16 bits of the width
    body[26] = 0x04, body[27] = 0x38;
    body[29] = 0x48, body[33] = 0x48;
    body[41] = 1;
    body[75] = 0x18;
    body[76] = 0xFF, body[77] = 0xFF;
    EXPECT_EQ(vp09.body, body);
    // After version 1 and zero flags come profile 0, level 51 and then 0x82: bit depth 8 in the
    // high four bits, chroma format 1 in the next three, full range in the lowest.
    EXPECT_EQ(Bytes(vp09.vpcc.begin() + 8, vp09.vpcc.end()),
              (Bytes{1, 0, 0, 0, 0, 51, 0x82, 1, 1, 1, 0, 0}));
    EXPECT_EQ(Bytes(vp09.colr.begin() + 8, vp09.colr.end()),
              (Bytes{'n', 'c', 'l', 'x', 0, 1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(track->width, 0x10780u);
}

TEST(WebmReader, CarriesColourAndCodecFeatures) {
    struct Case {
        std::optional<Bytes> colour;
        std::optional<Bytes> codec_private;
        Bytes vpcc;
        Bytes colr;
    };
    // A range of 2 sets the full-range bit, so 0x82 becomes 0x83 and colr ends in 0x80. An element
    // without data reads as 0, hence primaries 0 in the second case. CodecPrivate lists ID, length
    // and value, where IDs 1 to 4 set profile, level, bit depth and chroma: depth 10 and chroma 3
    // give 10 * 16 + 3 * 2 = 0xA6. In the last case the value is missing after its length, and the
    // defaults stay.
    const std::vector<Case> cases = {
        {cat({uint_element(0x55B9, 2), uint_element(0x55BB, 9), uint_element(0x55BA, 16),
              uint_element(0x55B1, 9)}),
         std::nullopt,
         {1, 0, 0, 0, 0, 51, 0x83, 9, 16, 9, 0, 0},
         {'n', 'c', 'l', 'x', 0, 9, 0, 16, 0, 9, 0x80}},
        {cat({element(0x55BB, {}), uint_element(0x55B9, 1)}),
         Bytes{0x01, 0x01, 0x02, 0x02, 0x01, 0x0A},
         {1, 0, 0, 0, 2, 10, 0x82, 0, 1, 1, 0, 0},
         {'n', 'c', 'l', 'x', 0, 0, 0, 1, 0, 1, 0}},
        {std::nullopt,
         Bytes{0x03, 0x01, 0x0A, 0x04, 0x01, 0x03, 0x09, 0x00},
         {1, 0, 0, 0, 0, 51, 0xA6, 1, 1, 1, 0, 0},
         {'n', 'c', 'l', 'x', 0, 1, 0, 1, 0, 1, 0}},
        {std::nullopt,
         Bytes{0x01, 0x01},
         {1, 0, 0, 0, 0, 51, 0x82, 1, 1, 1, 0, 0},
         {'n', 'c', 'l', 'x', 0, 1, 0, 1, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        WebmShape shape;
        shape.colour = c.colour;
        shape.codec_private = c.codec_private;
        auto track = read(cat({webm_head(shape), cluster(0, {simple_block(0, true, text("x"))})}));
        ASSERT_TRUE(track) << track.error();
        const Vp09 vp09 = split_entry(track->entry);
        EXPECT_EQ(Bytes(vp09.vpcc.begin() + 8, vp09.vpcc.end()), c.vpcc);
        EXPECT_EQ(Bytes(vp09.colr.begin() + 8, vp09.colr.end()), c.colr);
    }
}

TEST(WebmReader, ReadsOnlyTheFirst4096BytesOfAValue) {
    // A long CodecPrivate is cut at 4096 bytes and the walk resumes after it.
    Bytes codec_private(5000, 0x00);
    codec_private[0] = 0x01, codec_private[1] = 0x01, codec_private[2] = 0x01;
    WebmShape shape;
    shape.codec_private = codec_private;
    auto track = read(cat({webm_head(shape), cluster(0, {simple_block(0, true, text("x"))})}));
    ASSERT_TRUE(track) << track.error();
    EXPECT_EQ(split_entry(track->entry).vpcc[12], 1); // profile
    // The frame is found only if all 5000 bytes were passed over, not just the 4096 that were
    // read.
    EXPECT_EQ(track->samples.size(), 1u);
}

// Steps of 7 go through all 256 byte values before repeating, so a slice that is off by a few
// bytes does not compare equal.
Bytes counting_bytes(std::size_t size, std::uint8_t start) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(start + i * 7);
    }
    return out;
}

TEST(WebmReader, FindsEveryHeaderAfterLongAndShortSkips) {
    // Frames far larger than the reader's window, tiny ones in a row, and a
    // long element right after a long skip: offsets and values still hold.
    const Bytes big = counting_bytes(200'000, 1);
    const Bytes medium = counting_bytes(20'000, 2);
    const Bytes late_codec_private = cat({Bytes{0x01, 0x01, 0x03}, zeros(3990)});
    std::vector<Bytes> small_blocks;
    for (int i = 0; i < 40; ++i) {
        small_blocks.push_back(simple_block(static_cast<std::int16_t>(i), false, Bytes{1, 2, 3}));
    }
    const Bytes file =
        cat({webm_head({}), cluster(0, {simple_block(0, true, big)}),
             cluster(100, {simple_block(0, false, medium), simple_block(5, false, text("tiny"))}),
             element(0x1654AE6B, element(0xAE, element(0x63A2, late_codec_private))),
             cluster(200, {cat(small_blocks)}), cluster(300, {simple_block(0, true, big)})});
    auto track = read(file);
    ASSERT_TRUE(track) << track.error();
    // The first big frame, the medium one, "tiny", 40 small ones and the last big one make 44,
    // which puts the small frames at 3 to 42.
    ASSERT_EQ(track->samples.size(), 44u);
    const std::vector<std::pair<std::size_t, Bytes>> checks = {
        {0, big}, {1, medium}, {2, text("tiny")}, {3, Bytes{1, 2, 3}}, {42, Bytes{1, 2, 3}},
        {43, big}};
    for (const auto& [index, data] : checks) {
        const Sample& s = track->samples[index];
        EXPECT_EQ(Bytes(file.begin() + static_cast<long>(s.offset),
                        file.begin() + static_cast<long>(s.offset + s.size)),
                  data)
            << index;
    }
    EXPECT_EQ(track->samples[1].duration,
              webm_time_to_90k(105, 1'000'000) - webm_time_to_90k(100, 1'000'000));
    EXPECT_EQ(split_entry(track->entry).vpcc[12], 3); // profile from the later CodecPrivate
}

TEST(WebmReader, ReportsTheSystemTextForAMissingFile) {
    twk::test::TempDir dir;
    EXPECT_EQ(read_webm_track(dir / "absent.webm", 30).error(), "No such file or directory");
    write_file(dir / "one.webm", one_frame_file());
    auto track = read_webm_track(dir / "one.webm", 30);
    ASSERT_TRUE(track) << track.error();
    EXPECT_EQ(track->samples.size(), 1u);
}

} // namespace
} // namespace twk::mux
