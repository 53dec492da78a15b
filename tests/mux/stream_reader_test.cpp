/*
 * Puts together small fragmented MP4 files from box builders and checks the track that
 * read_stream_track makes of them. The bytes go through read() and come back as a track with a
 * sample table, or as an error text. The first tests cover where samples start, which box supplies
 * a value the run leaves out, and what the moov says about the track. A parameterised suite then
 * pairs damaged files with their texts, and the last tests use real files on disk.
 */
#include "builders.hpp"
#include "cases.hpp"
#include "mux/stream_reader.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace twk::mux {
namespace {

using namespace test;

Result<Track> read(const Bytes& file) {
    MemorySource source(file);
    return read_stream_track(source);
}

// In ISO base media sample flags, bit 0x00010000 marks a non-sync sample. It is set here and clear
// in k_sync.
constexpr std::uint32_t k_non_sync = 0x01010000;
constexpr std::uint32_t k_sync = 0x02000000;

// Size and duration for each sample; data offset given.
Bytes sized_trun(std::int32_t data_offset, std::initializer_list<std::uint32_t> sizes) {
    TrunShape shape;
    // The bits announce a data offset, a duration per sample and a size per sample. The fields
    // pushed below must match them in number and order, so sizes {3, 4} become 1000, 3, 1000, 4.
    shape.flags = 0x000001 | 0x000100 | 0x000200;
    shape.count = static_cast<std::uint32_t>(sizes.size());
    shape.data_offset = data_offset;
    for (std::uint32_t size : sizes) {
        shape.fields.insert(shape.fields.end(), {1000, size});
    }
    return trun(shape);
}

TEST(StreamReader, ReadsSamplesWithAbsoluteOffsets) {
    // The trex duration of 512 must lose to the 1000 in the trun, while the trex flags apply
    // because neither tfhd nor trun gives any. The free box moves the moof, so offsets have to
    // count from its real position.
    const Bytes head =
        cat({ftyp(), moov({.trex = trex(512, 0, k_non_sync)}), box("free", zeros(5))});
    // The moof's size does not depend on the data offset's value, so a first
    // build tells where its "mdat" payload starts relative to the moof.
    const auto moof_with = [](std::int32_t data_offset) {
        return moof({traf({tfhd(0x020000, {}), sized_trun(data_offset, {3, 4, 5})})});
    };
    // The extra 8 bytes are the mdat header, so the offset lands on the first payload byte.
    const auto data_offset = static_cast<std::int32_t>(moof_with(0).size() + 8);
    const Bytes file = cat({head, moof_with(data_offset), box("mdat", text("aaabbbbccccc"))});

    auto track = read(file);
    ASSERT_TRUE(track) << track.error();
    ASSERT_EQ(track->samples.size(), 3u);
    const char* expected[] = {"aaa", "bbbb", "ccccc"};
    for (std::size_t i = 0; i < 3; ++i) {
        const Sample& s = track->samples[i];
        EXPECT_EQ(Bytes(file.begin() + static_cast<long>(s.offset),
                        file.begin() + static_cast<long>(s.offset + s.size)),
                  text(expected[i]));
        EXPECT_EQ(s.duration, 1000u);
        EXPECT_FALSE(s.sync); // the trex flags say non-sync
    }
    EXPECT_EQ(track->samples[0].offset, head.size() + data_offset);
    EXPECT_EQ(track->timescale, 90000u);
    EXPECT_TRUE(track->is_video);
    EXPECT_EQ(track->width, 320u);
    EXPECT_EQ(track->height, 240u);
    EXPECT_EQ(track->entry, visual_entry(320, 240));
}

// The first run starts at the first byte of the moof, and the second goes on where the first
// ended. Sizes 10, 20 and 5 give starts of 0, 10 and 30 past the head.
TEST(StreamReader, RunsWithoutDataOffsetStartAtTheMoofThenFollowOn) {
    TrunShape first{.flags = 0x000200, .count = 2, .fields = {10, 20}};
    TrunShape second{.flags = 0x000200, .count = 1, .fields = {5}};
    const Bytes head = cat({ftyp(), moov({})});
    const Bytes file =
        cat({head, moof({traf({tfhd(0, {}), trun(first), trun(second)})}), box("mdat", zeros(64))});
    auto track = read(file);
    ASSERT_TRUE(track) << track.error();
    ASSERT_EQ(track->samples.size(), 3u);
    EXPECT_EQ(track->samples[0].offset, head.size());
    EXPECT_EQ(track->samples[1].offset, head.size() + 10);
    EXPECT_EQ(track->samples[2].offset, head.size() + 30);
}

// The base of 5000 replaces the moof start for both runs of its traf: 5000 + 16, one byte further
// for the second sample, then 5000 + 100.
TEST(StreamReader, TfhdBaseDataOffsetMovesTheRunsOfItsTraf) {
    const Bytes file =
        cat({ftyp(), moov({}),
             moof({traf({tfhd(0x000001, {}, 5000), sized_trun(16, {1, 1}), sized_trun(100, {2})}),
                   traf({tfhd(0, {}), sized_trun(8, {3})})}),
             box("mdat", zeros(16))});
    auto track = read(file);
    ASSERT_TRUE(track) << track.error();
    ASSERT_EQ(track->samples.size(), 4u);
    EXPECT_EQ(track->samples[0].offset, 5016u);
    EXPECT_EQ(track->samples[1].offset, 5017u);
    EXPECT_EQ(track->samples[2].offset, 5100u);
    // The second traf starts again from the moof.
    EXPECT_EQ(track->samples[3].offset, cat({ftyp(), moov({})}).size() + 8);
}

// A sample's flags come from its run when the run gives them, and otherwise from the tfhd. In the
// first run only sample 0 gets k_sync, and the other two fall back to non-sync.
TEST(StreamReader, ChoosesSampleFlagsAndDefaults) {
    // tfhd: sample description index, duration 700, size 9, flags non-sync.
    const Bytes header = tfhd(0x02 | 0x08 | 0x10 | 0x20, {1, 700, 9, k_non_sync});
    TrunShape first_flags{.flags = 0x000004, .count = 3, .first_flags = k_sync};
    // Each sample has two fields here, flags and then composition offset. The offset is signed:
    // -1024 is stored as 0xFFFFFC00 and has to come back negative.
    TrunShape own_flags{.flags = 0x000400 | 0x000800,
                        .count = 2,
                        .fields = {k_sync, static_cast<std::uint32_t>(-1024), k_non_sync, 2048}};
    const Bytes file =
        cat({ftyp(), moov({}), moof({traf({header, trun(first_flags), trun(own_flags)})}),
             box("mdat", zeros(64))});
    auto track = read(file);
    ASSERT_TRUE(track) << track.error();
    ASSERT_EQ(track->samples.size(), 5u);
    const std::vector<bool> sync = {true, false, false, true, false};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(track->samples[i].sync, sync[i]) << i;
        EXPECT_EQ(track->samples[i].duration, 700u);
        EXPECT_EQ(track->samples[i].size, 9u);
    }
    EXPECT_EQ(track->samples[3].cts_offset, -1024);
    EXPECT_EQ(track->samples[4].cts_offset, 2048);
    EXPECT_EQ(track->samples[0].cts_offset, 0);
}

// With no fields in the run and no defaults in the tfhd, duration, size and flags are left to the
// trex. Flags of 0 lack the non-sync bit, so the samples count as sync.
TEST(StreamReader, TrexDefaultsApplyWithoutTfhdDefaults) {
    TrunShape run{.flags = 0, .count = 2};
    const Bytes file = cat({ftyp(), moov({.trex = trex(1024, 6, 0)}),
                            moof({traf({tfhd(0, {}), trun(run)})}), box("mdat", zeros(12))});
    auto track = read(file);
    ASSERT_TRUE(track) << track.error();
    ASSERT_EQ(track->samples.size(), 2u);
    EXPECT_EQ(track->samples[1].duration, 1024u);
    EXPECT_EQ(track->samples[1].size, 6u);
    EXPECT_TRUE(track->samples[1].sync);
}

TEST(StreamReader, ReadsTheEditListStart) {
    struct Case {
        std::optional<Bytes> elst;
        std::int64_t media_time;
    };
    // The first entry decides, so {0, 1024} gives 0. A media time of -1, which marks an empty
    // edit, gives 0 too, as do an empty list and a missing elst. The value 2^33 would be lost in a
    // 32-bit read.
    const std::vector<Case> cases = {
        {std::nullopt, 0},  {elst_v0({1024}), 1024},
        {elst_v0({-1}), 0}, {elst_v0({0, 1024}), 0},
        {elst_v0({}), 0},   {elst_v1(std::int64_t{1} << 33), std::int64_t{1} << 33},
        {elst_v1(-1), 0},
    };
    for (const Case& c : cases) {
        MoovShape shape{.handler = "soun", .entry = sound_entry()};
        shape.elst = c.elst;
        const Bytes file = cat({moov(shape), moof({traf({tfhd(0, {}), sized_trun(0, {1})})})});
        auto track = read(file);
        ASSERT_TRUE(track) << track.error();
        EXPECT_EQ(track->media_time, c.media_time);
    }
}

// Version 1 of mdhd has 64-bit times ahead of the timescale, which moves it further into the box.
// A stored 0 is reported as 1. These fragments also have no tfhd, which the reader must accept.
TEST(StreamReader, ReadsTimescaleFromEitherMdhdVersion) {
    const std::vector<std::pair<MoovShape, std::uint32_t>> cases = {
        {MoovShape{.timescale = 44100}, 44100},
        {MoovShape{.timescale = 48000, .mdhd_v1 = true}, 48000},
        {MoovShape{.timescale = 0}, 1},
    };
    for (const auto& [shape, timescale] : cases) {
        auto track = read(cat({moov(shape), moof({traf({sized_trun(0, {1})})})}));
        ASSERT_TRUE(track) << track.error();
        EXPECT_EQ(track->timescale, timescale);
    }
}

TEST(StreamReader, SoundTracksHaveNoPictureSize) {
    MoovShape shape{.handler = "soun", .entry = sound_entry(0x01000200)};
    auto track = read(cat({moov(shape), moof({traf({sized_trun(0, {1})})})}));
    ASSERT_TRUE(track) << track.error();
    EXPECT_FALSE(track->is_video);
    EXPECT_EQ(track->width, 0u);
    EXPECT_EQ(track->height, 0u);
    EXPECT_EQ(track->entry, sound_entry(0x01000200));
}

TEST(StreamReader, WalksLargeAndOpenEndedTopLevelBoxes) {
    const Bytes file = cat({large_box("ftyp", zeros(4)), moov({}),
                            moof({traf({sized_trun(0, {2})})}), be32(0), text("mdat"), zeros(30)});
    auto track = read(file);
    ASSERT_TRUE(track) << track.error();
    EXPECT_EQ(track->samples.size(), 1u);
}

// The first fragment has two samples and the second has one, so a count of 1 shows that a new moov
// drops the samples gathered before it.
TEST(StreamReader, ALaterMoovReplacesTheTrack) {
    const Bytes file = cat({moov({}), moof({traf({sized_trun(0, {1, 1})})}),
                            moov({.timescale = 1000}), moof({traf({sized_trun(0, {1})})})});
    auto track = read(file);
    ASSERT_TRUE(track) << track.error();
    EXPECT_EQ(track->samples.size(), 1u);
    EXPECT_EQ(track->timescale, 1000u);
}

class StreamFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StreamFailure, GivesItsText) {
    EXPECT_EQ(read(GetParam().file).error(), GetParam().error);
}

// The one-sample moof lets the moov's own errors show, since a good moov by itself already ends in
// "no media in the file".
Bytes with_fragment(const Bytes& moov_box) {
    return cat({moov_box, moof({traf({sized_trun(0, {1})})})});
}

Bytes moov_without(std::string_view dropped) {
    // A moov whose first trak lacks one box of the path (renamed so it is not found).
    Bytes m = moov({});
    const Bytes name = text(dropped);
    // Only one letter changes, so the box sizes stay right and the boxes around it can still be
    // walked. The name must occur in the default moov, because the result is dereferenced right
    // away.
    auto at = std::search(m.begin(), m.end(), name.begin(), name.end());
    *at = 'X';
    return m;
}

Bytes trak_less_moov() {
    return box("moov", full_box("mvhd", 0, zeros(96)));
}

// Runs without per-sample fields that each point back at the same bytes of
// the file: each fits on its own, together they claim far more samples than
// the file has bytes.
Bytes runs_reusing_their_bytes(std::size_t runs, std::uint32_t count) {
    // 100 runs of 2000 one-byte samples claim 200000 samples over an mdat of 2000 bytes, so the
    // limit has to count across runs.
    std::vector<Bytes> truns;
    for (std::size_t i = 0; i < runs; ++i) {
        truns.push_back(trun({.flags = 0x000001, .count = count}));
    }
    return cat({moov({.trex = trex(1, 1, 0)}), box("moof", box("traf", cat(truns))),
                box("mdat", zeros(count))});
}

Bytes stsd_entry_claiming(std::uint32_t size) {
    MoovShape shape;
    // The entry is 4 + 4 + 78 = 86 bytes long. A claim of 87 is one byte too many, and a claim of
    // 4 is less than the entry's own header.
    shape.entry = cat({be32(size), text("avc1"), zeros(78)});
    return moov(shape);
}

// The text depends on how far reading gets. A file without a moov has "no track in the file",
// while a moof before the moov, or a moov without a trak, gives "no track". A box that ends before
// a field it should hold gives "damaged file", such as a tfhd that announces a duration and has
// none. A trun with flags 0x300 and count 3 needs six fields and finds five. A top-level box that
// states 4 bytes or runs past the end means an incomplete stream.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamFailure,
    ::testing::Values(
        FailureCase{"seven_bytes", zeros(7), "no track in the file"},
        FailureCase{"no_moov", cat({ftyp(), box("mdat", zeros(4))}), "no track in the file"},
        FailureCase{"moov_only", cat({ftyp(), moov({})}), "no media in the file"},
        FailureCase{"moof_before_moov", cat({moof({traf({sized_trun(0, {1})})}), moov({})}),
                    "no track"},
        FailureCase{"empty_moov", box("moov", {}), "no track"},
        FailureCase{"empty_moof_first", cat({box("moof", {}), moov({})}), "no track"},
        FailureCase{"no_trak", with_fragment(trak_less_moov()), "no track"},
        FailureCase{"no_mdhd", with_fragment(moov_without("mdhd")), "no mdhd"},
        FailureCase{"no_hdlr", with_fragment(moov_without("hdlr")), "no hdlr"},
        FailureCase{"no_stsd", with_fragment(moov_without("stsd")), "no stsd"},
        FailureCase{"entry_past_stsd", with_fragment(stsd_entry_claiming(87)), "damaged stsd"},
        FailureCase{"entry_below_header", with_fragment(stsd_entry_claiming(4)), "damaged stsd"},
        FailureCase{"video_entry_too_short", with_fragment(moov({.entry = box("avc1", zeros(20))})),
                    "damaged file"},
        FailureCase{"short_trex", with_fragment(moov({.trex = full_box("trex", 0, zeros(8))})),
                    "damaged file"},
        FailureCase{"short_elst", with_fragment(moov({.elst = full_box("elst", 0, be32(1))})),
                    "damaged file"},
        FailureCase{"short_tfhd",
                    cat({moov({}), moof({traf({tfhd(0x08, {}), sized_trun(0, {1})})})}),
                    "damaged file"},
        FailureCase{
            "trun_shorter_than_its_count",
            cat({moov({}),
                 moof({traf({trun({.flags = 0x300, .count = 3, .fields = {1, 1, 1, 1, 1}})})})}),
            "damaged trun"},
        FailureCase{"trun_count_beyond_the_file",
                    cat({moov({.trex = trex(1, 1, 0)}),
                         moof({traf({trun({.flags = 0, .count = 0xFFFFFFFF})})})}),
                    "damaged trun"},
        FailureCase{"trun_count_of_empty_samples",
                    cat({moov({}), moof({traf({trun({.flags = 0, .count = 0xFFFFFFFF})})})}),
                    "damaged trun"},
        FailureCase{"fieldless_runs_reusing_their_bytes", runs_reusing_their_bytes(100, 2000),
                    "damaged trun"},
        FailureCase{"top_level_box_past_the_end",
                    cat({moov({}), be32(100), text("mdat"), zeros(10)}),
                    "the downloaded stream is incomplete"},
        FailureCase{"top_level_box_below_header", cat({moov({}), be32(4), text("mdat"), zeros(10)}),
                    "the downloaded stream is incomplete"},
        FailureCase{"large_size_cut", cat({moov({}), be32(1), text("mdat"), be32(0)}),
                    "the downloaded stream is incomplete"}),
    test::CaseName());

TEST(StreamReader, RefusesAnOversizedMoof) {
    // A sparse file: the moof header claims 64 MiB + 1 and the file holds it.
    twk::test::TempDir dir;
    const auto path = dir / "big.mp4";
    const Bytes head = cat({moov({}), be32(0x4000001), text("moof")});
    write_file(path, head);
    // The head already has the moof's 8 header bytes, so the file ends exactly where the claimed
    // size does. The error then comes from the size limit, not from a box past the end.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(head.size() - 8 + 0x4000001)), 0);
    EXPECT_EQ(read_stream_track(path).error(), "damaged file");

    // Exactly 64 MiB is read (and holds nothing of use here).
    const Bytes limit = cat({moov({}), be32(0x4000000), text("moof")});
    write_file(path, limit);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(limit.size() - 8 + 0x4000000)), 0);
    EXPECT_EQ(read_stream_track(path).error(), "no media in the file");
}

TEST(StreamReader, ReportsTheSystemTextForAMissingFile) {
    twk::test::TempDir dir;
    EXPECT_EQ(read_stream_track(dir / "absent.mp4").error(), "No such file or directory");
}

} // namespace
} // namespace twk::mux
