/*
 * Builds the "moov" box, the index that says where each sample lies, how long it lasts and how it
 * is decoded. build_moov first turns the ordered chunks into file positions per track, then
 * make_trak nests each track's boxes around its sample tables, and the movie header goes in front.
 * Boxes with long tables go through FullBoxWriter, short fixed ones are given as lists of 32-bit
 * values. No state is kept between calls, so a caller can build once with offset 0 to learn the
 * length and again with the real offset.
 */
#include "mux/moov_builder.hpp"

#include "mux/int128.hpp"

#include <algorithm>

namespace twk::mux {

namespace {

// The "mvhd", "tkhd" and "elst" durations count in this unit, while "mdhd", "stts" and "ctts" use
// the track's own timescale.
constexpr std::uint32_t k_movie_timescale = 1000;
// Three letters of five bits each, counted from a = 1: u = 21, n = 14, d = 4 give 21 * 1024 + 14 *
// 32 + 4 = 0x55C4.
constexpr std::uint32_t k_language_und = 0x55C4;
// The identity transform: the ones are 16.16 fixed point, except the last, which is 2.30 and so
// reads 0x40000000.
constexpr std::uint32_t k_matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

struct ChunkPlace {
    std::uint32_t sample_count = 0;
    std::uint64_t offset = 0;
};

// Full boxes with long tables are written in place rather than through a
// list of values, so a big table is not held twice.
class FullBoxWriter {
public:
    // The size word stays zero until finish() knows the length; the 12 reserved bytes are size,
    // type, and version with flags.
    FullBoxWriter(BoxType type, std::uint32_t version_and_flags, std::size_t reserve = 0) {
        m_out.reserve(12 + reserve);
        put_u32(m_out, 0);
        m_out.insert(m_out.end(), type.begin(), type.end());
        put_u32(m_out, version_and_flags);
    }
    void u32(std::uint32_t value) { put_u32(m_out, value); }
    void u64(std::uint64_t value) { put_u64(m_out, value); }
    void bytes(ByteSpan data) { m_out.insert(m_out.end(), data.begin(), data.end()); }
    // Callable only on an rvalue, because the buffer is moved out. The size goes big-endian over
    // the first four bytes: an "stsz" of 3 samples has 12 + 8 + 12 = 32 bytes and starts 00 00 00
    // 20.
    Bytes finish() && {
        const auto size = static_cast<std::uint32_t>(m_out.size());
        for (int i = 0; i < 4; ++i) {
            m_out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
        }
        return std::move(m_out);
    }

private:
    Bytes m_out;
};

std::uint64_t decode_sum(const Track& track) {
    std::uint64_t sum = 0;
    for (const Sample& sample : track.samples) {
        sum += sample.duration;
    }
    return sum;
}

// Run-length codes the durations: 512, 512, 500 become (2, 512) and (1, 500).
Bytes make_stts(const Track& track) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    for (const Sample& sample : track.samples) {
        if (runs.empty() || runs.back().second != sample.duration) {
            runs.emplace_back(0, sample.duration);
        }
        ++runs.back().first;
    }
    FullBoxWriter box(fourcc("stts"), 0, 4 + 8 * runs.size());
    box.u32(static_cast<std::uint32_t>(runs.size()));
    for (auto [count, delta] : runs) {
        box.u32(count);
        box.u32(delta);
    }
    return std::move(box).finish();
}

// Run-length codes the distance from decode time to display time. Without any offset the box is
// left out, which means the two times are equal.
Bytes make_ctts(const Track& track) {
    const bool any_offset = std::any_of(track.samples.begin(), track.samples.end(),
                                        [](const Sample& s) { return s.cts_offset != 0; });
    if (!any_offset) {
        return {};
    }
    const bool any_negative = std::any_of(track.samples.begin(), track.samples.end(),
                                          [](const Sample& s) { return s.cts_offset < 0; });
    std::vector<std::pair<std::uint32_t, std::int32_t>> runs;
    for (const Sample& sample : track.samples) {
        if (runs.empty() || runs.back().second != sample.cts_offset) {
            runs.emplace_back(0, sample.cts_offset);
        }
        ++runs.back().first;
    }
    // Version 1 makes readers take the offsets as signed; in version 0 a negative one would read
    // as a huge positive delay.
    FullBoxWriter box(fourcc("ctts"), any_negative ? 0x01000000 : 0, 4 + 8 * runs.size());
    box.u32(static_cast<std::uint32_t>(runs.size()));
    for (auto [count, offset] : runs) {
        box.u32(count);
        box.u32(static_cast<std::uint32_t>(offset));
    }
    return std::move(box).finish();
}

Bytes make_stss(const Track& track) {
    const auto sync_count = static_cast<std::size_t>(std::count_if(
        track.samples.begin(), track.samples.end(), [](const Sample& s) { return s.sync; }));
    // A missing "stss" means that every sample is a sync sample. A track with none still gets the
    // box, with an empty table, since leaving it out would say the opposite.
    if (sync_count == track.samples.size()) {
        return {};
    }
    FullBoxWriter box(fourcc("stss"), 0, 4 + 4 * sync_count);
    box.u32(static_cast<std::uint32_t>(sync_count));
    for (std::size_t i = 0; i < track.samples.size(); ++i) {
        if (track.samples[i].sync) {
            box.u32(static_cast<std::uint32_t>(i + 1));
        }
    }
    return std::move(box).finish();
}

// An entry is written only where the samples per chunk change, and holds until the next one:
// counts 15, 15, 7 become (1, 15) and (3, 7). Chunk numbers start at 1.
Bytes make_stsc(const std::vector<ChunkPlace>& chunks) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs; // first chunk, samples per chunk
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (runs.empty() || runs.back().second != chunks[i].sample_count) {
            runs.emplace_back(static_cast<std::uint32_t>(i + 1), chunks[i].sample_count);
        }
    }
    FullBoxWriter box(fourcc("stsc"), 0, 4 + 12 * runs.size());
    box.u32(static_cast<std::uint32_t>(runs.size()));
    for (auto [first, per_chunk] : runs) {
        box.u32(first);
        box.u32(per_chunk);
        // The sample description index, which refers to the single entry make_stbl puts in "stsd".
        box.u32(1);
    }
    return std::move(box).finish();
}

Bytes make_stsz(const Track& track) {
    FullBoxWriter box(fourcc("stsz"), 0, 8 + 4 * track.samples.size());
    // Zero says there is no common sample size, so a size for each sample must follow.
    box.u32(0);
    box.u32(static_cast<std::uint32_t>(track.samples.size()));
    for (const Sample& sample : track.samples) {
        box.u32(sample.size);
    }
    return std::move(box).finish();
}

// The 32-bit form keeps only the low half of an offset, so the caller must ask for "co64" once a
// chunk may start beyond 4 GiB; plan_layout decides this.
Bytes make_chunk_offsets(const std::vector<ChunkPlace>& chunks, bool use_co64) {
    FullBoxWriter box(fourcc(use_co64 ? "co64" : "stco"), 0,
                      4 + (use_co64 ? 8 : 4) * chunks.size());
    box.u32(static_cast<std::uint32_t>(chunks.size()));
    for (const ChunkPlace& chunk : chunks) {
        if (use_co64) {
            box.u64(chunk.offset);
        } else {
            box.u32(static_cast<std::uint32_t>(chunk.offset));
        }
    }
    return std::move(box).finish();
}

Bytes make_stbl(const Track& track, const std::vector<ChunkPlace>& chunks, bool use_co64) {
    FullBoxWriter stsd(fourcc("stsd"), 0, 4 + track.entry.size());
    stsd.u32(1);
    stsd.bytes(track.entry);
    const Bytes stsd_box = std::move(stsd).finish();

    const Bytes stts = make_stts(track);
    const Bytes ctts = make_ctts(track);
    const Bytes stss = make_stss(track);
    const Bytes stsc = make_stsc(chunks);
    const Bytes stsz = make_stsz(track);
    const Bytes stco = make_chunk_offsets(chunks, use_co64);
    // An absent "ctts" or "stss" is an empty byte string here and adds nothing to the box.
    return make_box(fourcc("stbl"), concat_bytes({stsd_box, stts, ctts, stss, stsc, stsz, stco}));
}

// Flags 3 mark the track as enabled and used in the movie. The word after the reserved zeros holds
// the volume in its upper half, 1.0 for sound and 0 for a picture.
Bytes make_tkhd(const Track& track, std::size_t index, std::uint32_t duration) {
    const auto track_id = static_cast<std::uint32_t>(index + 1);
    std::vector<std::uint32_t> values = {
        0, 0, track_id, 0, duration, 0, 0, 0, track.is_video ? 0u : 0x01000000u};
    values.insert(values.end(), std::begin(k_matrix), std::end(k_matrix));
    // Width and height are 16.16 fixed point: 1920 becomes 0x07800000.
    values.push_back(track.is_video ? (track.width & 0xFFFF) << 16 : 0);
    values.push_back(track.is_video ? (track.height & 0xFFFF) << 16 : 0);
    return make_full_box(fourcc("tkhd"), 3, values);
}

Bytes make_mdhd(const Track& track) {
    const std::uint64_t sum = decode_sum(track);
    // Version 0 has 32 bits for the duration. At a timescale of 90000 that lasts about 13 hours; a
    // longer track takes version 1, whose two dates and duration are two words each.
    if (sum <= UINT32_MAX) {
        return make_full_box(
            fourcc("mdhd"), 0,
            {0, 0, track.timescale, static_cast<std::uint32_t>(sum), k_language_und << 16});
    }
    return make_full_box(fourcc("mdhd"), 0x01000000,
                         {0, 0, 0, 0, track.timescale, static_cast<std::uint32_t>(sum >> 32),
                          static_cast<std::uint32_t>(sum), k_language_und << 16});
}

Bytes make_hdlr(const Track& track) {
    Bytes payload;
    put_u32(payload, 0);
    put_u32(payload, 0);
    const char* handler = track.is_video ? "vide" : "soun";
    payload.insert(payload.end(), handler, handler + 4);
    for (int i = 0; i < 3; ++i) {
        put_u32(payload, 0);
    }
    const std::string_view name = track.is_video ? "VideoHandler" : "SoundHandler";
    payload.insert(payload.end(), name.begin(), name.end());
    payload.push_back(0);
    return make_box(fourcc("hdlr"), payload);
}

Bytes make_dinf() {
    // Flag 1 says the media lie in this same file, so no address follows.
    const Bytes url = make_full_box(fourcc("url "), 1, {});
    Bytes dref_payload;
    put_u32(dref_payload, 0);
    put_u32(dref_payload, 1);
    dref_payload.insert(dref_payload.end(), url.begin(), url.end());
    return make_box(fourcc("dinf"), make_box(fourcc("dref"), dref_payload));
}

Bytes make_trak(const Track& track, std::size_t index, const std::vector<ChunkPlace>& chunks,
                bool use_co64) {
    const std::uint32_t duration = track_duration_ms(track);
    const Bytes tkhd = make_tkhd(track, index, duration);
    // A single edit at normal speed that starts showing the track at its media time, which keeps
    // the tracks aligned when one has lead-in to skip. Its length is in movie milliseconds, but
    // the media time is in the track's timescale.
    const Bytes elst = make_full_box(
        fourcc("elst"), 0, {1, duration, static_cast<std::uint32_t>(track.media_time), 0x00010000});
    const Bytes edts = make_box(fourcc("edts"), elst);

    const Bytes media_header = track.is_video ? make_full_box(fourcc("vmhd"), 1, {0, 0})
                                              : make_full_box(fourcc("smhd"), 0, {0});
    const Bytes minf = make_box(fourcc("minf"), concat_boxes(media_header, make_dinf(),
                                                             make_stbl(track, chunks, use_co64)));
    const Bytes mdia =
        make_box(fourcc("mdia"), concat_boxes(make_mdhd(track), make_hdlr(track), minf));
    return make_box(fourcc("trak"), concat_boxes(tkhd, edts, mdia));
}

} // namespace

// The end is a maximum over all samples because the last one decoded need not be the last shown.
// With timescale 30000, media time 1000 and three samples of duration 1000 with offsets 1000, 2000
// and 0, the ends are 2000, 4000 and 3000; 4000 - 1000 = 3000 ticks give 100 ms.
std::uint32_t track_duration_ms(const Track& track) {
    Int128 decode_time = 0;
    Int128 end = 0;
    for (const Sample& sample : track.samples) {
        end = std::max(end, decode_time + sample.duration + sample.cts_offset);
        decode_time += sample.duration;
    }
    // A media time beyond the end gives length 0 rather than a negative number, which would turn
    // into a huge unsigned one.
    const Int128 shown = std::max<Int128>(end - track.media_time, 0);
    const Int128 ms = shown * k_movie_timescale / std::max<std::uint32_t>(track.timescale, 1);
    return static_cast<std::uint32_t>(static_cast<UInt128>(ms));
}

Bytes build_moov(std::span<const Track> tracks, std::span<const Chunk> chunks,
                 std::uint64_t data_offset, bool use_co64) {
    std::vector<std::vector<ChunkPlace>> places(tracks.size());
    std::uint64_t offset = data_offset;
    // One running offset crosses all tracks, so the chunks must come in the order their bytes are
    // written, and each `bytes` must equal the sum of its sample sizes. From 1000, a video chunk
    // of 500 bytes, an audio chunk of 80 and another video chunk start at 1000, 1500 and 1580.
    for (const Chunk& chunk : chunks) {
        places[chunk.track].push_back({static_cast<std::uint32_t>(chunk.sample_count), offset});
        offset += chunk.bytes;
    }

    Bytes traks;
    std::uint32_t movie_duration = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const Bytes trak = make_trak(tracks[i], i, places[i], use_co64);
        traks.insert(traks.end(), trak.begin(), trak.end());
        movie_duration = std::max(movie_duration, track_duration_ms(tracks[i]));
    }

    std::vector<std::uint32_t> mvhd_values = {
        0, 0, k_movie_timescale, movie_duration, 0x00010000, 0x01000000, 0, 0};
    mvhd_values.insert(mvhd_values.end(), std::begin(k_matrix), std::end(k_matrix));
    mvhd_values.insert(mvhd_values.end(), 6, 0);
    // The next free track ID; make_tkhd numbers the tracks from 1 up to their count.
    mvhd_values.push_back(static_cast<std::uint32_t>(tracks.size() + 1));
    const Bytes mvhd = make_full_box(fourcc("mvhd"), 0, mvhd_values);

    return make_box(fourcc("moov"), concat_bytes({mvhd, traks}));
}

} // namespace twk::mux
