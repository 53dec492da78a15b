/*
 * Tests chunk planning, layout and whole joins. Planning and layout tests call plan_chunks and
 * plan_layout on made-up tracks and touch no disk. Whole joins build streams in memory, write them
 * to a temporary folder, run join_streams and check either the output or the exact error text. The
 * output is read back through its own chunk and sample tables, so a wrong offset shows as wrong
 * bytes even when the boxes themselves parse.
 */
#include "builders.hpp"
#include "cases.hpp"
#include "mux/joiner.hpp"
#include "support/temp_dir.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace twk::mux {
namespace {

using namespace test;

// --- inputs -----------------------------------------------------------------

struct StreamSample {
    Bytes data;
    // In ticks of the track's time scale: 3000 at the default 90000 is a thirtieth of a second.
    std::uint32_t duration = 3000;
    bool sync = true;
    std::int32_t cts = 0;
};

// Distinct bytes for every sample, so a sample copied from the wrong place shows.
Bytes pattern(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    // Unsigned arithmetic wraps by definition, so a seed gives the same bytes on every run. The
    // multiplier sets neighbouring seeds far apart.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& byte : out) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

// Sample i uses seed + i, so two calls whose seed ranges overlap would share contents; tests that
// join two tracks keep the ranges apart, such as 1 to 40 and 1000 to 1059. Samples 0, 10, 20 and
// so on are sync samples.
std::vector<StreamSample> samples_of(std::size_t count, std::size_t size, std::uint32_t duration,
                                     std::uint32_t seed) {
    std::vector<StreamSample> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back({pattern(size, seed + static_cast<std::uint32_t>(i)), duration, i % 10 == 0});
    }
    return out;
}

// A DASH-like stream: ftyp, an empty moov, then moof/mdat pairs.
Bytes fragmented_stream(const MoovShape& shape, const std::vector<StreamSample>& samples,
                        std::size_t per_fragment) {
    std::vector<Bytes> parts = {ftyp(), moov(shape)};
    // per_fragment must be above zero or the loop never advances. The last fragment takes what is
    // left: 40 samples at 7 each give five full fragments and one of 5.
    for (std::size_t first = 0; first < samples.size(); first += per_fragment) {
        const std::size_t end = std::min(samples.size(), first + per_fragment);
        // These flags announce four fields per sample: duration, size, flags and composition
        // offset. The run has to list them in exactly that order, as the insert below does.
        TrunShape run{.flags = 0x000100 | 0x000200 | 0x000400 | 0x000800,
                      .count = static_cast<std::uint32_t>(end - first)};
        std::vector<Bytes> data;
        for (std::size_t i = first; i < end; ++i) {
            run.fields.insert(run.fields.end(), {samples[i].duration,
                                                 static_cast<std::uint32_t>(samples[i].data.size()),
                                                 samples[i].sync ? 0x02000000u : 0x01010000u,
                                                 static_cast<std::uint32_t>(samples[i].cts)});
            data.push_back(samples[i].data);
        }
        // The run's data offset points just past this moof and an 8-byte mdat header, so the mdat
        // must be the very next part.
        parts.push_back(moof_before_mdat(run));
        parts.push_back(box("mdat", cat(data)));
    }
    return cat(parts);
}

// Only data and sync are used; duration and cts are ignored. All blocks sit in one cluster at time
// 0, and their relative time is a signed 16-bit number, so at most 993 samples fit: index 992
// gives 32736, index 993 would give 32769.
Bytes webm_stream(const std::vector<StreamSample>& samples) {
    std::vector<Bytes> blocks;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        blocks.push_back(
            simple_block(static_cast<std::int16_t>(i * 33), samples[i].sync, samples[i].data));
    }
    return cat({webm_head({}), element(0x1F43B675, cat({uint_element(0xE7, 0), cat(blocks)}))});
}

// A video stream of `count` equal samples whose data are a hole in a sparse file.
void write_sparse_stream(const std::filesystem::path& path, std::size_t count,
                         std::uint32_t sample_size) {
    const Bytes head = cat({ftyp(), moov({})});
    TrunShape run{.flags = 0x000100 | 0x000200, .count = static_cast<std::uint32_t>(count)};
    for (std::size_t i = 0; i < count; ++i) {
        run.fields.insert(run.fields.end(), {3000, sample_size});
    }
    // 16 because the mdat below has a size field of 1 followed by a 64-bit size. With the default
    // of 8 the samples would appear to start inside that header.
    const Bytes moof_box = moof_before_mdat(run, 16);
    const std::uint64_t payload = static_cast<std::uint64_t>(count) * sample_size;
    // The declared size counts the 16 header bytes as well as the payload.
    write_file(path, cat({head, moof_box, be32(1), text("mdat"), be64(payload + 16)}));
    // Growing the file with truncate adds zeros without storing them, so 100 MiB of samples cost
    // almost no disk. A failed assertion leaves only this helper, not the test that called it.
    ASSERT_EQ(
        ::truncate(path.c_str(), static_cast<off_t>(head.size() + moof_box.size() + 16 + payload)),
        0);
}

// --- the output, read back through its own tables ----------------------------

struct OutputTrack {
    std::vector<Bytes> samples;
    std::vector<std::uint64_t> chunk_offsets;
};

// Collects each track's samples by following chunk offsets, samples per chunk and sample sizes,
// the way a player would. Without a moov the result is empty, which the callers' checks on the
// track count then report.
std::vector<OutputTrack> read_output(const Bytes& file) {
    std::vector<OutputTrack> tracks;
    auto moov_payload = find_box_path(file, {fourcc("moov")});
    if (!moov_payload) {
        return tracks;
    }
    for (const BoxRef& trak : list_boxes(*moov_payload)) {
        if (trak.type != fourcc("trak")) {
            continue;
        }
        auto stbl = find_box_path(trak.payload, {fourcc("mdia"), fourcc("minf"), fourcc("stbl")});
        auto stsz = find_box_path(*stbl, {fourcc("stsz")});
        auto stsc = find_box_path(*stbl, {fourcc("stsc")});
        auto stco = find_box_path(*stbl, {fourcc("stco")});
        auto co64 = find_box_path(*stbl, {fourcc("co64")});
        OutputTrack out;
        // A track carries either stco with 32-bit offsets or co64 with 64-bit ones. In both the
        // count is at byte 4, behind version and flags, and the entries start at byte 8.
        const std::uint32_t chunk_count = *read_u32_be(stco ? *stco : *co64, 4);
        for (std::uint32_t i = 0; i < chunk_count; ++i) {
            out.chunk_offsets.push_back(stco ? *read_u32_be(*stco, 8 + 4 * i)
                                             : *read_u64_be(*co64, 8 + 8 * i));
        }
        // The stsz count is at byte 8, since byte 4 holds a common sample size; the sizes follow
        // from byte 12.
        const std::uint32_t sample_count = *read_u32_be(*stsz, 8);
        const std::uint32_t stsc_count = *read_u32_be(*stsc, 4);
        std::uint32_t sample = 0;
        for (std::uint32_t chunk = 0; chunk < chunk_count; ++chunk) {
            std::uint32_t per_chunk = 0;
            for (std::uint32_t e = 0; e < stsc_count; ++e) {
                // An stsc entry holds from its first chunk, counted from 1, until the next entry
                // takes over, so the last match wins. With entries (1, 15) and (3, 10), chunk
                // index 1 is number 2 and gets 15 samples, index 2 is number 3 and gets 10.
                if (*read_u32_be(*stsc, 8 + 12 * e) <= chunk + 1) {
                    per_chunk = *read_u32_be(*stsc, 12 + 12 * e);
                }
            }
            // Chunk offsets count from the start of the file, not from the mdat, so they index the
            // file's bytes directly.
            std::uint64_t pos = out.chunk_offsets[chunk];
            // The sample counter runs on across chunks, because stsz lists sizes for the whole
            // track. The second condition keeps it inside that table.
            for (std::uint32_t k = 0; k < per_chunk && sample < sample_count; ++k, ++sample) {
                const std::uint32_t size = *read_u32_be(*stsz, 12 + 4 * sample);
                out.samples.emplace_back(file.begin() + static_cast<long>(pos),
                                         file.begin() + static_cast<long>(pos + size));
                pos += size;
            }
        }
        tracks.push_back(std::move(out));
    }
    return tracks;
}

// The counts are compared first so that the index is valid in both lists. Only bytes are compared,
// not durations, sync marks or composition offsets.
void expect_samples(const OutputTrack& out, const std::vector<StreamSample>& in) {
    ASSERT_EQ(out.samples.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        ASSERT_EQ(out.samples[i], in[i].data) << "sample " << i;
    }
}

class Joiner : public ::testing::Test {
protected:
    // Each call overwrites the same "video" and "audio" files, so a request from an earlier call
    // in the same test then reads the newer contents. Without audio, audio_path keeps its default.
    MuxRequest request_for(const Bytes& video, const std::optional<Bytes>& audio,
                           bool webm = false) {
        write_file(m_dir / "video", video);
        MuxRequest request;
        request.video_path = m_dir / "video";
        request.is_webm = webm;
        request.fps = 30;
        if (audio) {
            write_file(m_dir / "audio", *audio);
            request.audio_path = m_dir / "audio";
        }
        request.out_path = m_dir / "out.mp4";
        return request;
    }

    twk::test::TempDir m_dir;
};

// --- chunk planning ------------------------------------------------------------

Track timed_track(std::size_t count, std::uint32_t duration, std::uint32_t timescale) {
    // Every sample is one byte long at offset i, so a chunk's byte count must equal its sample
    // count.
    Track track;
    track.timescale = timescale;
    for (std::size_t i = 0; i < count; ++i) {
        track.samples.push_back({i, 1, duration, 0, true});
    }
    return track;
}

std::vector<std::size_t> chunk_sizes(const std::vector<Chunk>& chunks, std::size_t track) {
    std::vector<std::size_t> out;
    for (const Chunk& chunk : chunks) {
        if (chunk.track == track) {
            out.push_back(chunk.sample_count);
        }
    }
    return out;
}

TEST(PlanChunks, ClosesAChunkEveryHalfSecondOfEachTrack) {
    struct Case {
        std::size_t count;
        std::uint32_t duration;
        std::uint32_t timescale;
        std::vector<std::size_t> sizes;
    };
    // A chunk closes with the sample that reaches half a second. At 90000 that is 45000 ticks, or
    // 15 samples of 3000. At 44100 it is 22050 ticks: 21 samples of 1024 make 21504, too few, so
    // the 22nd closes it. The row of 45 shows that no empty chunk follows when the samples divide
    // evenly.
    const std::vector<Case> cases = {
        {40, 3000, 90000, {15, 15, 10}},
        {45, 3000, 90000, {15, 15, 15}},
        {50, 1024, 44100, {22, 22, 6}},
        {50, 1024, 48000, {24, 24, 2}},
        {3, 0, 90000, {3}},   // no time passes: one chunk
        {3, 5, 1, {1, 1, 1}}, // a time scale of 1 closes after every sample
    };
    for (const Case& c : cases) {
        const std::vector<Track> tracks = {timed_track(c.count, c.duration, c.timescale)};
        const auto chunks = plan_chunks(tracks);
        EXPECT_EQ(chunk_sizes(chunks, 0), c.sizes) << c.count << " at " << c.timescale;
        std::size_t next = 0;
        for (const Chunk& chunk : chunks) {
            // Together the chunks must cover the samples in order, with no gap and no overlap.
            EXPECT_EQ(chunk.first_sample, next);
            EXPECT_EQ(chunk.bytes, chunk.sample_count);
            next += chunk.sample_count;
        }
    }
}

TEST(PlanChunks, InterleavesByStartWithVideoFirstAtEqualTimes) {
    // Both tracks come from the same helper and neither is marked as video, so the tie at 0.0 is
    // settled by their place in the list. A caller has to put the video first.
    const std::vector<Track> tracks = {timed_track(40, 3000, 90000), timed_track(50, 1024, 48000)};
    const auto chunks = plan_chunks(tracks);
    std::vector<std::pair<std::size_t, double>> order;
    for (const Chunk& chunk : chunks) {
        order.emplace_back(chunk.track, chunk.start);
    }
    // Starts are in seconds: 15 * 3000 / 90000 is 0.5 for the first track, 24 * 1024 / 48000 is
    // 0.512 for the second.
    const std::vector<std::pair<std::size_t, double>> expected = {{0, 0.0},   {1, 0.0}, {0, 0.5},
                                                                  {1, 0.512}, {0, 1.0}, {1, 1.024}};
    ASSERT_EQ(order.size(), expected.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(order[i].first, expected[i].first) << i;
        EXPECT_DOUBLE_EQ(order[i].second, expected[i].second) << i;
    }
}

// --- layout -----------------------------------------------------------------------

TEST(PlanLayout, GoesSixtyFourBitOnlyAbove0xF0000000) {
    // The two payloads sit on either side of the switch: the limit itself still gets 32-bit
    // offsets, one byte more does not. Layout works from the tables alone, so no such data has to
    // exist.
    for (const std::uint64_t payload : {std::uint64_t{0xF0000000}, std::uint64_t{0xF0000001}}) {
        Track track = timed_track(0, 3000, 90000);
        track.entry = visual_entry(16, 16);
        track.is_video = true;
        track.samples.push_back({0, 0x78000000, 3000, 0, true});
        // The second sample takes the remainder, 0x78000000 or 0x78000001 bytes. Two samples of
        // 3000 ticks stay below half a second, so there is one chunk and its offset is the start
        // of the data.
        track.samples.push_back(
            {0x78000000, static_cast<std::uint32_t>(payload - 0x78000000), 3000, 0, true});
        const std::vector<Track> tracks = {track};
        const auto chunks = plan_chunks(tracks);
        auto layout = plan_layout(tracks, chunks);
        ASSERT_TRUE(layout) << layout.error();
        const bool big = payload > 0xF0000000;
        EXPECT_EQ(layout->big, big);
        EXPECT_EQ(layout->payload_size, payload);
        EXPECT_EQ(layout->mdat_header, big ? cat({be32(1), text("mdat"), be64(payload + 16)})
                                           : cat({be32(0xF0000008), text("mdat")}));
        // The moov stands before the data and also stores the data's offsets, so its own length is
        // part of the numbers inside it.
        const std::uint64_t data_offset =
            layout->ftyp.size() + layout->moov.size() + layout->mdat_header.size();
        auto stbl = find_box_path(layout->moov, {fourcc("moov"), fourcc("trak"), fourcc("mdia"),
                                                 fourcc("minf"), fourcc("stbl")});
        ASSERT_TRUE(stbl);
        auto offsets = find_box_path(*stbl, {fourcc(big ? "co64" : "stco")});
        ASSERT_TRUE(offsets);
        // The other table must be absent, as a track has only one list of chunk offsets.
        EXPECT_FALSE(find_box_path(*stbl, {fourcc(big ? "stco" : "co64")}));
        EXPECT_EQ(big ? *read_u64_be(*offsets, 8) : *read_u32_be(*offsets, 8), data_offset);
    }
}

TEST(PlanLayout, StartsWithTheFtyp) {
    const std::vector<Track> tracks = {timed_track(2, 3000, 90000)};
    auto layout = plan_layout(tracks, plan_chunks(tracks));
    ASSERT_TRUE(layout);
    // 32 bytes: an 8-byte header, the main brand, the minor version and four compatible brands of
    // 4 bytes each. payload_on_disk counts on this length.
    EXPECT_EQ(layout->ftyp, cat({be32(32), text("ftyp"), text("isom"), be32(0x200), text("isom"),
                                 text("iso2"), text("iso6"), text("mp41")}));
}

// --- whole joins ------------------------------------------------------------------

TEST_F(Joiner, InterleavesVideoAndAudioAndPointsEveryTableAtItsBytes) {
    // Video chunks hold 15 samples but fragments hold 7, so the first chunk gathers its samples
    // from three separate mdat boxes.
    auto video = samples_of(40, 700, 3000, 1);
    // The composition offset and the audio's edit list must not disturb the copying: all samples
    // are still expected, in stream order.
    video[3].cts = 6000;
    video[5].data = pattern(3'670'016, 99); // 3.5 MiB: copied in several pieces
    const auto audio = samples_of(60, 200, 1024, 1000);
    MuxRequest request =
        request_for(fragmented_stream({}, video, 7), fragmented_stream({.timescale = 44100,
                                                                        .handler = "soun",
                                                                        .entry = sound_entry(),
                                                                        .elst = elst_v0({1024})},
                                                                       audio, 11));
    const Status joined = join_streams(request);
    ASSERT_TRUE(joined) << joined.error();

    const Bytes file = read_file(request.out_path);
    const auto tracks = read_output(file);
    ASSERT_EQ(tracks.size(), 2u);
    expect_samples(tracks[0], video);
    expect_samples(tracks[1], audio);

    // ftyp, moov, then one mdat whose payload the chunks fill back to back,
    // alternating between the tracks.
    const auto top = list_boxes(file);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[2].type, fourcc("mdat"));
    // The mdat is the last box, so its payload ends with the file and its start follows from the
    // two sizes.
    const std::uint64_t data_offset = file.size() - top[2].payload.size();
    EXPECT_EQ(tracks[0].chunk_offsets.front(), data_offset);
    // The first audio chunk must lie between the first two video chunks.
    EXPECT_LT(tracks[1].chunk_offsets.front(), tracks[0].chunk_offsets[1]);
    EXPECT_GT(tracks[1].chunk_offsets.front(), tracks[0].chunk_offsets[0]);
}

TEST_F(Joiner, CopiesWebmFramesOneByOne) {
    // Every frame sits in a block of its own, with header bytes between one frame and the next, so
    // neighbouring frames are never adjacent in the input.
    const auto video = samples_of(20, 333, 3000, 5);
    MuxRequest request = request_for(webm_stream(video), std::nullopt, true);
    const Status joined = join_streams(request);
    ASSERT_TRUE(joined) << joined.error();
    const auto tracks = read_output(read_file(request.out_path));
    ASSERT_EQ(tracks.size(), 1u);
    expect_samples(tracks[0], video);
}

TEST_F(Joiner, WritesOneTrackWithoutAudio) {
    MuxRequest request =
        request_for(fragmented_stream({}, samples_of(5, 10, 3000, 1), 5), std::nullopt);
    ASSERT_TRUE(join_streams(request));
    const Bytes file = read_file(request.out_path);
    EXPECT_EQ(read_output(file).size(), 1u);
    auto mvhd = find_box_path(file, {fourcc("moov"), fourcc("mvhd")});
    ASSERT_TRUE(mvhd);
    // The last field of mvhd is the next free track ID: 2 when only track 1 exists.
    EXPECT_EQ(*read_u32_be(*mvhd, mvhd->size() - 4), 2u);
}

// The payload bytes that reached the disk behind ftyp, moov and the mdat header.
std::uint64_t payload_on_disk(const Bytes& file) {
    // 32 bytes of ftyp and 8 of moov header are needed before the moov's size can be read.
    if (file.size() < 40) {
        return 0;
    }
    auto moov_size = read_u32_be(file, 32);
    // The moov size includes its own header. The final 8 is the short mdat header, which holds for
    // payloads up to 0xF0000000 bytes.
    const std::uint64_t data_offset = 32 + *moov_size + 8;
    return file.size() > data_offset ? file.size() - data_offset : 0;
}

TEST_F(Joiner, LooksAtTheCancelFlagOnlyAfterSixteenMebibytes) {
    // 256 KiB frames, 15 to a chunk: 3.75 MiB a chunk.
    constexpr std::uint64_t k_frame = 256 * 1024;
    // Four chunks make 15 MiB, just short of the first look at the flag; five make 18.75 MiB.
    constexpr std::uint64_t k_chunk = 15 * k_frame;

    // 10 MiB: always finished, however early the flag was set.
    write_sparse_stream(m_dir / "small", 40, k_frame);
    MuxRequest request;
    request.video_path = m_dir / "small";
    request.out_path = m_dir / "small.mp4";
    request.cancel = make_cancel_flag();
    // Set before the join starts, so only the amount copied decides whether it is noticed. The
    // second join reuses the request and finds the flag still set.
    request.cancel->store(true);
    const Status small = join_streams(request);
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(payload_on_disk(read_file(request.out_path)), 40 * k_frame);

    // 100 MiB: ends at the end of the fifth chunk, the first past 16 MiB.
    // What the write buffer still held then is not written.
    write_sparse_stream(m_dir / "big", 400, k_frame);
    request.video_path = m_dir / "big";
    request.out_path = m_dir / "big.mp4";
    EXPECT_EQ(join_streams(request).error(), "cancelled");
    const std::uint64_t written = payload_on_disk(read_file(request.out_path));
    EXPECT_GT(written, 4 * k_chunk);
    EXPECT_LE(written, 5 * k_chunk);
}

TEST_F(Joiner, PassesOnTheReadersTexts) {
    struct Case {
        Bytes video;
        bool webm;
        std::string error;
    };
    // The rows are a file too short for a box header, an MP4 stream read as WebM, and a moov with
    // no fragment after it.
    const std::vector<Case> cases = {
        {zeros(7), false, "no track in the file"},
        {fragmented_stream({}, samples_of(3, 5, 3000, 1), 3), true, "no video in the file"},
        {cat({ftyp(), moov({})}), false, "no media in the file"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(join_streams(request_for(c.video, std::nullopt, c.webm)).error(), c.error);
    }

    const Bytes good = fragmented_stream({}, samples_of(3, 5, 3000, 1), 3);
    // The video is good here, so the text can only come from the audio.
    EXPECT_EQ(join_streams(request_for(good, zeros(3))).error(), "no track in the file");
}

TEST_F(Joiner, FailsWithTheSystemTextForAMissingAudioFile) {
    MuxRequest request =
        request_for(fragmented_stream({}, samples_of(3, 5, 3000, 1), 3), std::nullopt);
    request.audio_path = m_dir / "removed.audio";
    // The bare system text marks an input that failed to open; failures of the output carry "Could
    // not save the file:" in front.
    EXPECT_EQ(join_streams(request).error(), "No such file or directory");
}

TEST_F(Joiner, FailsWhenSampleDataLieBeyondTheStream) {
    // The last 50 bytes of the samples are missing, yet every top-level box
    // is whole: the mdat's declared size was shortened with the file.
    Bytes stream = fragmented_stream({}, samples_of(4, 100, 3000, 1), 4);
    // Four samples of 100 bytes lose 50, which leaves 350 in the mdat. The run still lists 400, so
    // the fourth sample reaches past the end of the file.
    stream.resize(stream.size() - 50);
    const std::size_t mdat_at = stream.size() - 350 - 8;
    const Bytes shorter = be32(350 + 8);
    std::copy(shorter.begin(), shorter.end(), stream.begin() + static_cast<long>(mdat_at));
    MuxRequest request = request_for(stream, std::nullopt);
    EXPECT_EQ(join_streams(request).error(), "the downloaded stream is incomplete");
    // The partial output stays for the job to remove.
    EXPECT_TRUE(std::filesystem::exists(request.out_path));
}

TEST_F(Joiner, NeverWritesOverItsOwnInput) {
    const Bytes video = fragmented_stream({}, samples_of(3, 5, 3000, 1), 3);
    // The audio is a video stream, which would be refused as sound, yet the expected text is about
    // the output: that check has to come first.
    MuxRequest request = request_for(video, video);
    // A hard link gives the same file a second name, so comparing paths would not find the clash.
    std::filesystem::create_hard_link(m_dir / "audio", m_dir / "audio-link");
    for (const auto& target : {m_dir / "video", m_dir / "audio-link"}) {
        request.out_path = target;
        EXPECT_EQ(join_streams(request).error(), "Could not save the file: Invalid argument");
    }
    // Both inputs must come through byte for byte, which also rules out an output that was emptied
    // before the refusal.
    EXPECT_EQ(read_file(m_dir / "video"), video);
    EXPECT_EQ(read_file(m_dir / "audio"), video);
}

TEST_F(Joiner, FailsToSaveIntoAMissingFolderOrOverAFolder) {
    MuxRequest request =
        request_for(fragmented_stream({}, samples_of(3, 5, 3000, 1), 3), std::nullopt);
    request.out_path = m_dir / "no-such-folder" / "out.mp4";
    EXPECT_EQ(join_streams(request).error(), "Could not save the file: No such file or directory");
    std::filesystem::create_directory(m_dir / "taken");
    request.out_path = m_dir / "taken";
    EXPECT_EQ(join_streams(request).error(), "Could not save the file: Is a directory");
}

// A sound stream that joins cleanly beside any video of these tests.
Bytes sound_stream() {
    return fragmented_stream({.timescale = 44100, .handler = "soun", .entry = sound_entry()},
                             samples_of(4, 20, 1024, 500), 4);
}

struct RefusalCase {
    const char* name;
    // Spoils a request that would join: its video and audio are fragmented
    // streams in `dir`.
    std::function<void(MuxRequest&, const std::filesystem::path& dir)> spoil;
    std::string error;
    // Checked besides the text because one system message can have two kinds: "No such file or
    // directory" is other for a missing input and disk for a missing output folder.
    ErrorKind kind;
};

// GoogleTest finds this by the type's namespace and prints the row's name instead of its raw
// bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

std::filesystem::path make_fifo(const std::filesystem::path& path) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // one.
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
}

class JoinRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(JoinRefusal, GivesItsTextAndKind) {
    twk::test::TempDir dir;
    write_file(dir / "video", fragmented_stream({}, samples_of(3, 5, 3000, 1), 3));
    write_file(dir / "audio", sound_stream());
    MuxRequest request;
    request.video_path = dir / "video";
    request.audio_path = dir / "audio";
    request.out_path = dir / "out.mp4";
    request.cancel = make_cancel_flag();
    // Joining once before spoiling proves that the later failure comes from the row's change
    // alone. It also leaves an out.mp4 behind, so rows that keep the output path join over an
    // existing file.
    ASSERT_TRUE(join_streams(request)) << "the unspoilt request must join";

    GetParam().spoil(request, dir.path());
    const Status joined = join_streams(request);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), GetParam().error);
    EXPECT_EQ(joined.error_kind(), GetParam().kind);
}

// CaseName turns each row's name into the test's name, so names must be unique and use only
// letters, digits and underscores. For the FIFO as output, the expected text is what a
// non-blocking open for writing gives when nobody reads; a blocking open would wait forever.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinRefusal,
    ::testing::Values(
        // No input may hold the join: a FIFO waits for a writer that never comes.
        RefusalCase{"fifo_as_video",
                    [](MuxRequest& r, const auto& dir) { r.video_path = make_fifo(dir / "v"); },
                    "not a regular file", ErrorKind::user},
        RefusalCase{"fifo_as_webm_video",
                    [](MuxRequest& r, const auto& dir) {
                        r.video_path = make_fifo(dir / "v");
                        r.is_webm = true;
                    },
                    "not a regular file", ErrorKind::user},
        RefusalCase{"fifo_as_audio",
                    [](MuxRequest& r, const auto& dir) { r.audio_path = make_fifo(dir / "a"); },
                    "not a regular file", ErrorKind::user},
        RefusalCase{"device_as_video",
                    [](MuxRequest& r, const auto&) { r.video_path = "/dev/zero"; },
                    "not a regular file", ErrorKind::user},
        RefusalCase{"folder_as_audio", [](MuxRequest& r, const auto& dir) { r.audio_path = dir; },
                    "Is a directory", ErrorKind::other},
        RefusalCase{"fifo_as_output_without_reader",
                    [](MuxRequest& r, const auto& dir) { r.out_path = make_fifo(dir / "o"); },
                    "Could not save the file: No such device or address", ErrorKind::disk},
        // A picture given as the sound would become a second video track.
        RefusalCase{"video_as_audio",
                    [](MuxRequest& r, const auto&) { r.audio_path = r.video_path; },
                    "no audio in the file", ErrorKind::damaged},
        RefusalCase{"damaged_video",
                    [](MuxRequest&, const auto& dir) {
                        // The request already points at this file, so replacing its contents is
                        // enough.
                        write_file(dir / "video", cat({ftyp(), moov({})}));
                    },
                    "no media in the file", ErrorKind::damaged},
        RefusalCase{"missing_audio",
                    [](MuxRequest& r, const auto& dir) { r.audio_path = dir / "gone"; },
                    "No such file or directory", ErrorKind::other},
        RefusalCase{"missing_output_folder",
                    [](MuxRequest& r, const auto& dir) { r.out_path = dir / "gone" / "out.mp4"; },
                    "Could not save the file: No such file or directory", ErrorKind::disk},
        RefusalCase{"cancelled",
                    [](MuxRequest& r, const auto& dir) {
                        // Past the first look at the flag, 16 MiB in.
                        write_sparse_stream(dir / "big", 100, 256 * 1024);
                        // 100 frames of 256 KiB are 25 MiB, enough to pass the 16 MiB mark before
                        // the copy is done.
                        r.video_path = dir / "big";
                        r.cancel->store(true);
                    },
                    "cancelled", ErrorKind::cancelled}),
    test::CaseName());

} // namespace
} // namespace twk::mux
