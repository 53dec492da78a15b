/*
 * Builds small tracks in memory, passes them with a chunk plan to build_moov and parses the
 * returned bytes back into boxes. No media is needed, because the builder is given only the
 * numbers that describe the samples. Most checks compare a whole table as a list of 32-bit words,
 * so a wrong count, order or extra entry shows up at once. The word that holds version and flags
 * is left out of those lists, and tests that care about the version read the payload's first byte
 * themselves.
 */
#include "builders.hpp"
#include "mux/joiner.hpp"
#include "mux/moov_builder.hpp"

#include <gtest/gtest.h>

namespace twk::mux {
namespace {

using namespace test;

// Lays one 100-byte sample per duration end to end and makes only the first a sync sample. At
// 90000 ticks a second, a duration of 3000 is 1/30 s.
Track video_track(std::vector<std::uint32_t> durations) {
    Track track;
    track.entry = visual_entry(640, 360);
    track.timescale = 90000;
    track.width = 640;
    track.height = 360;
    track.is_video = true;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        track.samples.push_back({i * 100, 100, durations[i], 0, i == 0});
    }
    return track;
}

// Samples of 10 bytes and 1024 ticks, all of them sync samples, unlike those of video_track.
Track audio_track(std::size_t count, std::uint32_t timescale = 44100) {
    Track track;
    track.entry = sound_entry();
    track.timescale = timescale;
    for (std::size_t i = 0; i < count; ++i) {
        track.samples.push_back({i * 10, 10, 1024, 0, true});
    }
    return track;
}

// One chunk per sample count, in track order.
std::vector<Chunk> chunks_of(std::size_t track, std::initializer_list<std::size_t> counts) {
    std::vector<Chunk> out;
    std::size_t first = 0;
    for (std::size_t count : counts) {
        // The byte count fits the 100-byte samples of video_track. Tests that use this with
        // audio_track must not check chunk offsets; those that check them write their chunks out
        // by hand.
        out.push_back({track, first, count, 0.0, count * 100});
        first += count;
    }
    return out;
}

// The words of a box payload, after its version-and-flags word.
std::vector<std::uint32_t> words(ByteSpan payload) {
    std::vector<std::uint32_t> out;
    // Reading starts past the version-and-flags word, and a tail shorter than four bytes is
    // dropped. A 64-bit field comes out as two words, the high one first.
    for (std::size_t pos = 4; pos + 4 <= payload.size(); pos += 4) {
        out.push_back(*read_u32_be(payload, pos));
    }
    return out;
}

// The array parameter accepts exactly a four-letter literal with its terminator. The result is
// nullopt when the track or the box is absent, which tests use to show that a table was left out.
// It points into moov, so moov must outlive it.
std::optional<ByteSpan> stbl_box(const Bytes& moov, std::size_t trak_index, const char (&type)[5]) {
    auto moov_payload = find_box_path(moov, {fourcc("moov")});
    std::size_t seen = 0;
    for (const BoxRef& box : list_boxes(*moov_payload)) {
        // The count goes up only for trak boxes, because the || stops early for others. For index
        // 1, mvhd is passed over, the first trak compares 0 and the second compares 1 and is
        // taken.
        if (box.type != fourcc("trak") || seen++ != trak_index) {
            continue;
        }
        return find_box_path(box.payload,
                             {fourcc("mdia"), fourcc("minf"), fourcc("stbl"), fourcc(type)});
    }
    return std::nullopt;
}

std::vector<std::uint32_t> table(const Bytes& moov, const char (&type)[5], std::size_t trak = 0) {
    auto box = stbl_box(moov, trak, type);
    // A missing box becomes an empty list, which equals none of the expected tables since each
    // begins with a count; the comparison then fails without a crash.
    return box ? words(*box) : std::vector<std::uint32_t>{};
}

TEST(MoovBuilder, RunLengthCodesDurations) {
    const std::vector<Track> tracks = {video_track({3000, 3000, 3000, 1500})};
    const Bytes moov = build_moov(tracks, chunks_of(0, {4}), 0, false);
    // Two runs: three samples of 3000, then one of 1500.
    EXPECT_EQ(table(moov, "stts"), (std::vector<std::uint32_t>{2, 3, 3000, 1, 1500}));
}

TEST(MoovBuilder, WritesCompositionOffsetsOnlyWhenThereAreAny) {
    std::vector<Track> tracks = {video_track({3000, 3000, 3000, 3000, 3000})};
    Bytes moov = build_moov(tracks, chunks_of(0, {5}), 0, false);
    EXPECT_FALSE(stbl_box(moov, 0, "ctts"));

    // The offsets become 0, 6000, 6000, 0, 3000, which code into four runs: 1 × 0, 2 × 6000, 1 ×
    // 0, 1 × 3000.
    for (auto [i, offset] : {std::pair{1, 6000}, {2, 6000}, {4, 3000}}) {
        tracks[0].samples[static_cast<std::size_t>(i)].cts_offset = offset;
    }
    moov = build_moov(tracks, chunks_of(0, {5}), 0, false);
    auto ctts = stbl_box(moov, 0, "ctts");
    ASSERT_TRUE(ctts);
    EXPECT_EQ((*ctts)[0], 0); // version 0
    EXPECT_EQ(words(*ctts), (std::vector<std::uint32_t>{4, 1, 0, 2, 6000, 1, 0, 1, 3000}));

    // Sample 3 was already a run of its own, so the table keeps its four runs and only the value
    // changes, to the two's complement word 0xFFFFF448.
    tracks[0].samples[3].cts_offset = -3000;
    moov = build_moov(tracks, chunks_of(0, {5}), 0, false);
    ctts = stbl_box(moov, 0, "ctts");
    ASSERT_TRUE(ctts);
    EXPECT_EQ((*ctts)[0], 1); // version 1 for a negative offset
    EXPECT_EQ(words(*ctts), (std::vector<std::uint32_t>{
                                4, 1, 0, 2, 6000, 1, static_cast<std::uint32_t>(-3000), 1, 3000}));
}

TEST(MoovBuilder, ListsSyncSamplesOnlyWhenSomeAreNot) {
    // In MP4 a track without stss has only sync samples, so the box can be left out here.
    const std::vector<Track> all_sync = {audio_track(5)};
    EXPECT_FALSE(stbl_box(build_moov(all_sync, chunks_of(0, {5}), 0, false), 0, "stss"));

    const std::vector<Track> first_only = {video_track({1, 1, 1, 1})};
    EXPECT_EQ(table(build_moov(first_only, chunks_of(0, {4}), 0, false), "stss"),
              (std::vector<std::uint32_t>{1, 1}));

    std::vector<Track> none = {video_track({1, 1, 1})};
    none[0].samples[0].sync = false;
    none[0].samples[2].sync = true;
    // Sample numbers in stss count from 1, so index 2 is listed as 3.
    EXPECT_EQ(table(build_moov(none, chunks_of(0, {3}), 0, false), "stss"),
              (std::vector<std::uint32_t>{1, 3}));
    // With no sync sample at all the box must still be there with a count of 0; leaving it out
    // would declare every sample a sync sample.
    none[0].samples[2].sync = false;
    EXPECT_EQ(table(build_moov(none, chunks_of(0, {3}), 0, false), "stss"),
              (std::vector<std::uint32_t>{0}));
}

TEST(MoovBuilder, GroupsChunksBySampleCount) {
    const std::vector<Track> tracks = {video_track(std::vector<std::uint32_t>(52, 3000))};
    const Bytes moov = build_moov(tracks, chunks_of(0, {15, 15, 15, 7}), 0, false);
    // Each entry is first chunk, samples per chunk and description index, and holds until the next
    // entry's first chunk. Chunks 1 to 3 share the entry with 15 samples, and chunk 4 opens a new
    // one with 7.
    EXPECT_EQ(table(moov, "stsc"), (std::vector<std::uint32_t>{2, 1, 15, 1, 4, 7, 1}));
    const auto stsz = table(moov, "stsz");
    // Two leading words and 52 sizes. The first word, 0, says that sizes are listed one by one,
    // which is done even though all are 100 here.
    ASSERT_EQ(stsz.size(), 54u);
    EXPECT_EQ(stsz[0], 0u);
    EXPECT_EQ(stsz[1], 52u);
    EXPECT_EQ(stsz[2], 100u);
}

TEST(MoovBuilder, PlacesChunksAfterTheDataOffsetInOutputOrder) {
    const std::vector<Track> tracks = {video_track({3000, 3000, 3000}), audio_track(4)};
    // The fields are track, first sample, sample count, start time and bytes. The sizes 200, 30,
    // 100 and 10 put the chunks at 0, 200, 230 and 330, so track 0 gets 0 and 230, and track 1
    // gets 200 and 330.
    const std::vector<Chunk> chunks = {
        {0, 0, 2, 0.0, 200}, {1, 0, 3, 0.0, 30}, {0, 2, 1, 0.06, 100}, {1, 3, 1, 0.07, 10}};
    const Bytes at_zero = build_moov(tracks, chunks, 0, false);
    const Bytes at_n = build_moov(tracks, chunks, 1000, false);
    // The data offset may change values but not the size of the moov, so the size can be measured
    // before the offset is known.
    ASSERT_EQ(at_zero.size(), at_n.size());
    EXPECT_EQ(table(at_zero, "stco", 0), (std::vector<std::uint32_t>{2, 0, 230}));
    EXPECT_EQ(table(at_zero, "stco", 1), (std::vector<std::uint32_t>{2, 200, 330}));
    EXPECT_EQ(table(at_n, "stco", 0), (std::vector<std::uint32_t>{2, 1000, 1230}));
    EXPECT_EQ(table(at_n, "stco", 1), (std::vector<std::uint32_t>{2, 1200, 1330}));

    // Just past what 32 bits can hold. In co64 each offset takes two words, here 1 and 0x10 for
    // the first chunk.
    const std::uint64_t far = 0x1'0000'0010;
    const Bytes wide = build_moov(tracks, chunks, far, true);
    EXPECT_FALSE(stbl_box(wide, 0, "stco"));
    EXPECT_EQ(table(wide, "co64", 0), (std::vector<std::uint32_t>{2, 1, 0x10, 1, 0x10 + 230}));
    EXPECT_EQ(wide.size(), build_moov(tracks, chunks, 0, true).size());
    // Four chunks, each with an offset four bytes wider than in stco.
    EXPECT_EQ(wide.size(), at_zero.size() + 4 * 4);
}

TEST(MoovBuilder, DerivesDurationsInMovieAndMediaTime) {
    // 300 × 3000 = 900000 ticks, or 10 s. The movie, track and edit durations are in movie time at
    // 1000 a second, hence 10000, while mdhd keeps the 900000 ticks of the track's own timescale.
    const std::vector<Track> tracks = {video_track(std::vector<std::uint32_t>(300, 3000))};
    const Bytes moov = build_moov(tracks, chunks_of(0, {300}), 0, false);
    auto mvhd = find_box_path(moov, {fourcc("moov"), fourcc("mvhd")});
    auto tkhd = find_box_path(moov, {fourcc("moov"), fourcc("trak"), fourcc("tkhd")});
    auto elst =
        find_box_path(moov, {fourcc("moov"), fourcc("trak"), fourcc("edts"), fourcc("elst")});
    auto mdhd =
        find_box_path(moov, {fourcc("moov"), fourcc("trak"), fourcc("mdia"), fourcc("mdhd")});
    ASSERT_TRUE(mvhd && tkhd && elst && mdhd);
    EXPECT_EQ(words(*mvhd)[2], 1000u);
    EXPECT_EQ(words(*mvhd)[3], 10000u);
    EXPECT_EQ(words(*tkhd)[4], 10000u);
    EXPECT_EQ(words(*elst), (std::vector<std::uint32_t>{1, 10000, 0, 0x00010000}));
    EXPECT_EQ(words(*mdhd), (std::vector<std::uint32_t>{0, 0, 90000, 900000, 0x55C40000}));
}

TEST(MoovBuilder, TakesTheEditStartOffThePresentation) {
    std::vector<Track> tracks = {audio_track(100)};
    // The edit skips the first 1024 ticks. Its start is written in track ticks and its duration in
    // milliseconds, rounded down.
    tracks[0].media_time = 1024;
    const Bytes moov = build_moov(tracks, chunks_of(0, {100}), 0, false);
    auto elst =
        find_box_path(moov, {fourcc("moov"), fourcc("trak"), fourcc("edts"), fourcc("elst")});
    ASSERT_TRUE(elst);
    // (100 × 1024 − 1024) × 1000 / 44100 = 2298.77 ms.
    EXPECT_EQ(words(*elst), (std::vector<std::uint32_t>{1, 2298, 1024, 0x00010000}));
    EXPECT_EQ(track_duration_ms(tracks[0]), 2298u);
}

TEST(MoovBuilder, PresentationEndCountsCompositionOffsets) {
    Track track = video_track({3000, 3000, 3000});
    track.samples[1].cts_offset = 9000; // shown last, ending at 3000 + 3000 + 9000
    // 15000 / 90000 s is 166.67 ms, rounded down. The sample decoded last ends at 9000 ticks, so
    // taking its end would give 100.
    EXPECT_EQ(track_duration_ms(track), 166u);
    // An edit that starts after the last sample ends leaves nothing to show; the result must be 0
    // and not a wrapped-around difference.
    track.media_time = 90000;
    EXPECT_EQ(track_duration_ms(track), 0u);
}

TEST(MoovBuilder, SwitchesMdhdToVersionOneForLongTracks) {
    // The durations add up to 0x100000000, one more than 32 bits can hold. In movie time that is
    // 4294967 ms, which still fits, so only mdhd changes version.
    Track track = video_track({0xFFFFFFFF, 1});
    track.timescale = 1'000'000;
    const std::vector<Track> tracks = {track};
    const Bytes moov = build_moov(tracks, chunks_of(0, {2}), 0, false);
    auto mdhd =
        find_box_path(moov, {fourcc("moov"), fourcc("trak"), fourcc("mdia"), fourcc("mdhd")});
    ASSERT_TRUE(mdhd);
    EXPECT_EQ(mdhd->size() + 8, 44u);
    EXPECT_EQ((*mdhd)[0], 1);
    // The two times and the duration take two words each in version 1: the duration reads 1, 0.
    EXPECT_EQ(words(*mdhd), (std::vector<std::uint32_t>{0, 0, 0, 0, 1'000'000, 1, 0, 0x55C40000}));
    auto tkhd = find_box_path(moov, {fourcc("moov"), fourcc("trak"), fourcc("tkhd")});
    auto mvhd = find_box_path(moov, {fourcc("moov"), fourcc("mvhd")});
    EXPECT_EQ((*tkhd)[0], 0);
    EXPECT_EQ((*mvhd)[0], 0);
    EXPECT_EQ(words(*mvhd)[3], 4294967u);
}

TEST(MoovBuilder, WritesTheHeadersOfEachTrack) {
    const std::vector<Track> tracks = {video_track({3000, 3000}), audio_track(1)};
    const std::vector<Chunk> chunks = {{0, 0, 2, 0.0, 200}, {1, 0, 1, 0.0, 10}};
    const Bytes moov = build_moov(tracks, chunks, 0, false);
    auto moov_payload = find_box_path(moov, {fourcc("moov")});
    const auto top = list_boxes(*moov_payload);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].payload.size() + 8, 108u);
    EXPECT_EQ(words(top[0].payload).back(), 3u); // next track ID

    const std::uint32_t matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (std::size_t t = 0; t < 2; ++t) {
        const bool video = t == 0;
        const auto trak = list_boxes(top[1 + t].payload);
        ASSERT_EQ(trak.size(), 3u);
        EXPECT_EQ(trak[0].type, fourcc("tkhd"));
        EXPECT_EQ(trak[0].payload.size() + 8, 92u);
        EXPECT_EQ(*read_u32_be(trak[0].payload, 0), 3u); // version 0, enabled and in movie
        // Durations are in milliseconds, rounded down: 6000 / 90000 s gives 66 and 1024 / 44100 s
        // gives 23. Track IDs count from 1.
        std::vector<std::uint32_t> tkhd = {
            0, 0, static_cast<std::uint32_t>(t + 1), 0, video ? 66u : 23u, 0,
            0, 0, video ? 0u : 0x01000000u};
        tkhd.insert(tkhd.end(), std::begin(matrix), std::end(matrix));
        // Width and height are 16.16 fixed-point numbers, and 0 for sound.
        tkhd.push_back(video ? 640u << 16 : 0);
        tkhd.push_back(video ? 360u << 16 : 0);
        EXPECT_EQ(words(trak[0].payload), tkhd);
        EXPECT_EQ(trak[1].type, fourcc("edts"));
        EXPECT_EQ(trak[1].payload.size() + 8, 36u);
        EXPECT_EQ(trak[2].type, fourcc("mdia"));

        const auto mdia = list_boxes(trak[2].payload);
        ASSERT_EQ(mdia.size(), 3u);
        EXPECT_EQ(mdia[1].type, fourcc("hdlr"));
        const std::string name = video ? "VideoHandler" : "SoundHandler";
        EXPECT_EQ(Bytes(mdia[1].payload.begin(), mdia[1].payload.end()),
                  cat({zeros(8), text(video ? "vide" : "soun"), zeros(12), text(name), zeros(1)}));
        const auto minf = list_boxes(mdia[2].payload);
        ASSERT_EQ(minf.size(), 3u);
        EXPECT_EQ(minf[0].type, fourcc(video ? "vmhd" : "smhd"));
        EXPECT_EQ(minf[0].payload.size() + 8, video ? 20u : 16u);
        // The dref box holds a single "url " entry whose flag 1 says that the media is in this
        // same file. Its 28 bytes are 8 of header, 4 of version and flags, 4 of count and the 12
        // of the entry.
        EXPECT_EQ(Bytes(minf[1].payload.begin(), minf[1].payload.end()),
                  cat({be32(28), text("dref"), be32(0), be32(1), be32(12), text("url "), be32(1)}));

        std::vector<std::string> stbl_types;
        for (const BoxRef& box : list_boxes(minf[2].payload)) {
            stbl_types.emplace_back(box.type.begin(), box.type.end());
        }
        // The video has stss because its second sample is not a sync sample; the sound has none.
        const std::vector<std::string> video_tables = {"stsd", "stts", "stss",
                                                       "stsc", "stsz", "stco"};
        const std::vector<std::string> sound_tables = {"stsd", "stts", "stsc", "stsz", "stco"};
        EXPECT_EQ(stbl_types, video ? video_tables : sound_tables);
        auto stsd = stbl_box(moov, t, "stsd");
        // The sample entry must come through byte for byte, after a count of 1.
        EXPECT_EQ(Bytes(stsd->begin(), stsd->end()), cat({be32(0), be32(1), tracks[t].entry}));
    }
}

TEST(MoovBuilder, OneTrackMovieNamesTrackTwoNext) {
    const std::vector<Track> tracks = {video_track({3000})};
    const Bytes moov = build_moov(tracks, chunks_of(0, {1}), 0, false);
    auto mvhd = find_box_path(moov, {fourcc("moov"), fourcc("mvhd")});
    EXPECT_EQ(words(*mvhd).back(), 2u);
}

} // namespace
} // namespace twk::mux
