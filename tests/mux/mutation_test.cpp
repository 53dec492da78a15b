// Damaged streams: deterministic mutations of real and hand-built streams.
// Every reader must answer each with a track that holds together or with one
// of its own error texts, never a crash (run under TWK_SANITIZE for more).

#include "builders.hpp"
#include "media.hpp"
#include "mux/joiner.hpp"
#include "mux/stream_reader.hpp"
#include "mux/webm_reader.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <random>
#include <set>

namespace twk::mux {
namespace {

using namespace test;

// The texts must match the reader's exactly; an error that is not listed here fails the test.
const std::set<std::string> k_stream_errors = {"no track in the file",
                                               "the downloaded stream is incomplete",
                                               "damaged file",
                                               "no track",
                                               "no mdhd",
                                               "no hdlr",
                                               "no stsd",
                                               "damaged stsd",
                                               "damaged trun",
                                               "no media in the file"};
const std::set<std::string> k_webm_errors = {
    "no video in the file", "the downloaded stream is incomplete", "unsupported webm"};

// Makes damaged copies of a seed. One generator runs through all calls, so a given mutant can be
// had again only by repeating the same calls from the same random seed.
class Mutator {
public:
    explicit Mutator(std::uint32_t seed) : m_random(seed) {}

    // One to three edits, most of them in the first `hot` bytes where the
    // headers and tables live.
    Bytes mutate(const Bytes& seed, std::size_t hot) {
        Bytes data = seed;
        const int edits = 1 + static_cast<int>(below(3));
        // An edit needs at least one byte to work on, and a cut or an erase may have left none.
        // The hot range is clamped again each time because the size changes between edits.
        for (int i = 0; i < edits && !data.empty(); ++i) {
            edit(data, std::min(hot, data.size()));
        }
        return data;
    }

private:
    // A plain remainder instead of a standard distribution: mt19937 gives the same numbers
    // everywhere, but what a distribution makes of them differs between libraries.
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : m_random() % n; }

    std::size_t place(const Bytes& data, std::size_t hot) {
        // One place in four is drawn from the whole data, the others from the hot range.
        return static_cast<std::size_t>(below(4) == 0 ? below(data.size()) : below(hot));
    }

    void edit(Bytes& data, std::size_t hot) {
        static const std::uint32_t k_words[] = {0,          1,          7,          8,
                                                16,         0x7F,       0x4000001,  0x7FFFFFFF,
                                                0x80000000, 0xFFFFFFFF, 0xFFFFFFF0, 0x01010000};
        static const std::uint8_t k_bytes[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x40, 0x1F, 0x06};
        const std::size_t at = place(data, hot);
        switch (below(6)) {
        case 0:
            data[at] ^= static_cast<std::uint8_t>(1u << below(8));
            break;
        case 1:
            data[at] = k_bytes[below(std::size(k_bytes))];
            break;
        case 2: {
            const std::uint32_t word = k_words[below(std::size(k_words))];
            // Written big-endian, as MP4 stores its numbers, and cut off at the end: two bytes
            // before the end, only the upper half is written.
            for (std::size_t i = 0; i < 4 && at + i < data.size(); ++i) {
                data[at + i] = static_cast<std::uint8_t>(word >> (24 - 8 * i));
            }
            break;
        }
        case 3:
            // The place is always below the size, so this drops at least one byte and may drop
            // them all.
            data.resize(at);
            break;
        case 4: {
            const std::size_t length = static_cast<std::size_t>(below(64));
            const std::size_t end = std::min(data.size(), at + length);
            data.erase(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(end));
            break;
        }
        default: {
            const std::size_t length = std::min<std::size_t>(below(64), data.size() - at);
            // Copied first, because a vector must not insert a range of its own elements.
            const Bytes slice(data.begin() + static_cast<long>(at),
                              data.begin() + static_cast<long>(at + length));
            data.insert(data.begin() + static_cast<long>(place(data, hot)), slice.begin(),
                        slice.end());
            break;
        }
        }
    }

    std::mt19937 m_random;
};

// Checks that a track a reader accepted can be carried through the planning steps of a join.
void expect_plannable(const Track& track) {
    EXPECT_GE(track.timescale, 1u);
    EXPECT_GE(track.media_time, 0);
    ASSERT_FALSE(track.samples.empty());
    const std::vector<Track> tracks = {track};
    const auto chunks = plan_chunks(tracks);
    std::size_t covered = 0;
    for (const Chunk& chunk : chunks) {
        covered += chunk.sample_count;
    }
    // No sample may be lost or planned twice.
    EXPECT_EQ(covered, track.samples.size());
    auto layout = plan_layout(tracks, chunks);
    ASSERT_TRUE(layout) << layout.error();
    // The planned moov holds real offsets, this one starts from 0. With the same offset width both
    // must have the same size, or the media would not lie where the offsets say.
    EXPECT_EQ(layout->moov.size(), build_moov(tracks, chunks, 0, layout->big).size());
}

void check_stream(const Bytes& data) {
    MemorySource source(data);
    auto track = read_stream_track(source);
    if (!track) {
        EXPECT_TRUE(k_stream_errors.count(track.error())) << track.error();
        return;
    }
    ASSERT_GE(track->entry.size(), 8u);
    // The entry is a whole box, header included, so its first word must be its own length.
    EXPECT_EQ(*read_u32_be(track->entry, 0), track->entry.size());
    expect_plannable(*track);
}

void check_webm(const Bytes& data) {
    MemorySource source(data);
    auto track = read_webm_track(source, 30);
    if (!track) {
        EXPECT_TRUE(k_webm_errors.count(track.error())) << track.error();
        return;
    }
    EXPECT_EQ(track->entry.size(), 125u);
    EXPECT_GT(track->width, 0u);
    for (const Sample& sample : track->samples) {
        // Accepted WebM samples must lie inside the data. check_stream makes no such demand, as
        // MP4 tables may point past the end and the copy step has to deal with that.
        ASSERT_LE(sample.offset + sample.size, data.size());
    }
    expect_plannable(*track);
}

std::vector<Bytes> stream_seeds() {
    std::vector<Bytes> seeds;
    for (const char* name : {"h264.mp4", "h264_bframes.mp4", "av1.mp4", "aac.mp4"}) {
        seeds.push_back(read_file(media_dir() / name));
    }
    // The flags announce a data offset, flags for the first sample, and a duration, size and
    // composition offset for each sample. The six fields are therefore two samples of three
    // values, with composition offsets of -10 and 20.
    TrunShape run{.flags = 0x000001 | 0x000004 | 0x000100 | 0x000200 | 0x000800,
                  .count = 2,
                  .data_offset = 8,
                  .first_flags = 0x02000000,
                  .fields = {1000, 4, static_cast<std::uint32_t>(-10), 1000, 4, 20}};
    // Adds rarer shapes to the fixtures: a second traf with no tfhd, and a last box of size 0,
    // which in MP4 means that it runs to the end of the file.
    seeds.push_back(cat({large_box("ftyp", zeros(8)),
                         moov({.mdhd_v1 = true, .elst = elst_v1(512), .trex = trex(1, 2, 0)}),
                         moof({traf({tfhd(0x01 | 0x08 | 0x10 | 0x20, {1, 4, 0}, 100), trun(run)}),
                               traf({trun({.flags = 0, .count = 3})})}),
                         box("mdat", zeros(16)), be32(0), text("free"), zeros(4)}));
    return seeds;
}

std::vector<Bytes> webm_seeds() {
    WebmShape shape;
    shape.timecode_scale = 1000;
    shape.colour = cat({uint_element(0x55B9, 2), uint_element(0x55BB, 9)});
    shape.codec_private = Bytes{1, 1, 2, 2, 1, 10};
    // The hand-built seed ends in a cluster of unknown size, as live streams have, so its end must
    // be found without a length.
    return {read_file(media_dir() / "vp9.webm"),
            cat({webm_head(shape),
                 cluster(7, {simple_block(0, true, text("key")), block_group(-9, text("inter"))}),
                 unknown_size_master(0x1F43B675), uint_element(0xE7, 90),
                 simple_block(3, false, text("live"))})};
}

constexpr int k_mutants_per_seed = 10000;

// Each seed as it is, then k_mutants_per_seed mutants of it.
void check_mutants(std::uint32_t random_seed, const std::vector<Bytes>& seeds, std::size_t hot,
                   void (*check)(const Bytes&)) {
    // One mutator serves all seeds, so adding or moving a seed changes the mutants of those after
    // it.
    Mutator mutator(random_seed);
    for (const Bytes& seed : seeds) {
        check(seed);
        // A failed ASSERT leaves only the check function; asking here stops the loop before
        // thousands of mutants repeat the failure.
        for (int i = 0; i < k_mutants_per_seed && !::testing::Test::HasFatalFailure(); ++i) {
            check(mutator.mutate(seed, hot));
        }
    }
}

TEST(Mutations, StreamReaderAnswersEveryDamagedStream) {
    check_mutants(20240611, stream_seeds(), 2048, check_stream);
}

TEST(Mutations, WebmReaderAnswersEveryDamagedStream) {
    check_mutants(77, webm_seeds(), 1024, check_webm);
}

TEST(Mutations, JoinsOfDamagedStreamsFinishOrFailCleanly) {
    // The copy step too: a damaged table can point anywhere in the file.
    std::set<std::string> allowed = k_stream_errors;
    // The system's text for EINVAL, allowed here because a join also does file operations and not
    // only parsing.
    allowed.insert("Invalid argument");
    twk::test::TempDir dir;
    const Bytes audio = read_file(media_dir() / "aac.mp4");
    Mutator mutator(5);
    // Counts successes, so that a reader which refused every input could not pass.
    int joined = 0;
    for (int i = 0; i < 200; ++i) {
        // Both inputs are damaged in each round, so either can be the one that makes the join
        // fail.
        write_file(dir / "video", mutator.mutate(read_file(media_dir() / "h264.mp4"), 2048));
        write_file(dir / "audio", mutator.mutate(audio, 1024));
        MuxRequest request;
        request.video_path = dir / "video";
        request.audio_path = dir / "audio";
        request.out_path = dir / "out.mp4";
        const Status result = join_streams(request);
        if (result) {
            ++joined;
        } else {
            EXPECT_TRUE(allowed.count(result.error())) << result.error();
        }
    }
    // Most edits land in places the reader does not judge; those joins succeed.
    EXPECT_GT(joined, 0);
}

} // namespace
} // namespace twk::mux
