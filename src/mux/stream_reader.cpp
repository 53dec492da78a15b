#include "mux/stream_reader.hpp"

#include "util/try.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <string>

namespace twk::mux {

namespace {

constexpr std::uint32_t k_tfhd_base_offset = 0x000001;
constexpr std::uint32_t k_tfhd_description_index = 0x000002;
constexpr std::uint32_t k_tfhd_duration = 0x000008;
constexpr std::uint32_t k_tfhd_size = 0x000010;
constexpr std::uint32_t k_tfhd_flags = 0x000020;

constexpr std::uint32_t k_trun_data_offset = 0x000001;
constexpr std::uint32_t k_trun_first_flags = 0x000004;
constexpr std::uint32_t k_trun_duration = 0x000100;
constexpr std::uint32_t k_trun_size = 0x000200;
constexpr std::uint32_t k_trun_flags = 0x000400;
constexpr std::uint32_t k_trun_cts = 0x000800;

constexpr std::uint32_t k_sample_non_sync = 0x00010000;

struct Defaults {
    std::uint32_t duration = 0;
    std::uint32_t size = 0;
    std::uint32_t flags = 0;
};

struct TrafState {
    std::uint64_t base = 0;
    Defaults defaults;
    std::uint64_t run_end = 0;
    bool run_seen = false;
};

Error fail(std::string_view text) {
    return error(std::string(text));
}

Result<Track> read_moov(ByteSpan moov, Defaults& trex) {
    auto trak = find_box_path(moov, {fourcc("trak")});
    if (!trak) {
        return fail("no track");
    }

    Track track;
    auto mdhd = find_box_path(*trak, {fourcc("mdia"), fourcc("mdhd")});
    if (!mdhd) {
        return fail("no mdhd");
    }
    const bool mdhd_v1 = !mdhd->empty() && (*mdhd)[0] == 1;
    TWK_TRY(const std::uint32_t timescale, read_u32_be(*mdhd, mdhd_v1 ? 20 : 12));
    track.timescale = timescale == 0 ? 1 : timescale;

    auto hdlr = find_box_path(*trak, {fourcc("mdia"), fourcc("hdlr")});
    if (!hdlr) {
        return fail("no hdlr");
    }
    track.is_video = hdlr->size() >= 12 && (*hdlr)[8] == 'v' && (*hdlr)[9] == 'i' &&
                     (*hdlr)[10] == 'd' && (*hdlr)[11] == 'e';

    auto stsd =
        find_box_path(*trak, {fourcc("mdia"), fourcc("minf"), fourcc("stbl"), fourcc("stsd")});
    if (!stsd) {
        return fail("no stsd");
    }
    TWK_TRY(const std::uint32_t entry_size, read_u32_be(*stsd, 8));
    // An entry shorter than a box header would leave the output's "stsd" unreadable.
    if (entry_size < 8 || 8 + static_cast<std::uint64_t>(entry_size) > stsd->size()) {
        return fail("damaged stsd");
    }
    const ByteSpan entry = stsd->subspan(8, entry_size);
    track.entry.assign(entry.begin(), entry.end());

    if (track.is_video) {
        TWK_TRY(const std::uint32_t dimensions, read_u32_be(entry, 32));
        track.width = dimensions >> 16;
        track.height = dimensions & 0xFFFF;
    }

    if (auto elst = find_box_path(*trak, {fourcc("edts"), fourcc("elst")})) {
        TWK_TRY(const std::uint32_t entries, read_u32_be(*elst, 4));
        if (entries == 1) {
            std::int64_t media_time = 0;
            if (!elst->empty() && (*elst)[0] == 1) {
                TWK_TRY(const std::uint64_t raw, read_u64_be(*elst, 16));
                media_time = static_cast<std::int64_t>(raw);
            } else {
                TWK_TRY(const std::uint32_t raw, read_u32_be(*elst, 12));
                media_time = static_cast<std::int32_t>(raw);
            }
            track.media_time = media_time < 0 ? 0 : media_time;
        }
    }

    if (auto trex_box = find_box_path(moov, {fourcc("mvex"), fourcc("trex")})) {
        TWK_TRY(trex.duration, read_u32_be(*trex_box, 12));
        TWK_TRY(trex.size, read_u32_be(*trex_box, 16));
        TWK_TRY(trex.flags, read_u32_be(*trex_box, 20));
    }
    return track;
}

Status read_tfhd(ByteSpan tfhd, TrafState& traf) {
    TWK_TRY(const std::uint32_t flags, read_u32_be(tfhd, 0));
    std::uint64_t pos = 8;
    if (flags & k_tfhd_base_offset) {
        TWK_TRY(traf.base, read_u64_be(tfhd, pos));
        pos += 8;
    }
    if (flags & k_tfhd_description_index) {
        TWK_CHECK(read_u32_be(tfhd, pos));
        pos += 4;
    }
    if (flags & k_tfhd_duration) {
        TWK_TRY(traf.defaults.duration, read_u32_be(tfhd, pos));
        pos += 4;
    }
    if (flags & k_tfhd_size) {
        TWK_TRY(traf.defaults.size, read_u32_be(tfhd, pos));
        pos += 4;
    }
    if (flags & k_tfhd_flags) {
        TWK_TRY(traf.defaults.flags, read_u32_be(tfhd, pos));
    }
    return {};
}

// What the reader keeps across the whole file besides the track.
struct FileState {
    std::uint64_t length = 0;
    // Samples of runs without per-sample fields, over every run read so far.
    std::uint64_t fieldless_samples = 0;
};

Status read_trun(ByteSpan trun, TrafState& traf, FileState& file, Track& track) {
    TWK_TRY(const std::uint32_t flags, read_u32_be(trun, 0));
    TWK_TRY(const std::uint32_t count, read_u32_be(trun, 4));
    std::uint64_t pos = 8;

    std::uint64_t data_pos = traf.run_seen ? traf.run_end : traf.base;
    if (flags & k_trun_data_offset) {
        TWK_TRY(const std::uint32_t raw, read_u32_be(trun, pos));
        data_pos = traf.base + static_cast<std::uint64_t>(
                                   static_cast<std::int64_t>(static_cast<std::int32_t>(raw)));
        pos += 4;
    }
    std::optional<std::uint32_t> first_flags;
    if (flags & k_trun_first_flags) {
        TWK_TRY(first_flags, read_u32_be(trun, pos));
        pos += 4;
    }

    const std::uint64_t fields =
        std::popcount(flags & (k_trun_duration | k_trun_size | k_trun_flags | k_trun_cts));
    if (trun.size() < pos + 4 * fields * count) {
        return fail("damaged trun");
    }
    if (fields == 0) {
        // Nothing in the box bounds the count then; the samples must at least
        // lie in the file, or a forged count would exhaust memory. Runs may
        // point at the same bytes again, so the bound holds over all of them
        // together too: each such sample takes at least one byte of the file.
        const std::uint64_t sample_size = std::max<std::uint32_t>(traf.defaults.size, 1);
        if (data_pos > file.length || count > (file.length - data_pos) / sample_size ||
            count > file.length - file.fieldless_samples) {
            return fail("damaged trun");
        }
        file.fieldless_samples += count;
    }
    traf.run_seen = true;

    // Room for the whole run at once, growing geometrically: a stream has
    // hundreds of runs, and exact growth would copy the list for each.
    const std::size_t needed = track.samples.size() + count;
    if (needed > track.samples.capacity()) {
        track.samples.reserve(std::max(needed, 2 * track.samples.capacity()));
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        Sample sample;
        sample.duration = traf.defaults.duration;
        sample.size = traf.defaults.size;
        std::optional<std::uint32_t> own_flags;
        if (flags & k_trun_duration) {
            TWK_TRY(sample.duration, read_u32_be(trun, pos));
            pos += 4;
        }
        if (flags & k_trun_size) {
            TWK_TRY(sample.size, read_u32_be(trun, pos));
            pos += 4;
        }
        if (flags & k_trun_flags) {
            TWK_TRY(own_flags, read_u32_be(trun, pos));
            pos += 4;
        }
        if (flags & k_trun_cts) {
            TWK_TRY(const std::uint32_t raw, read_u32_be(trun, pos));
            sample.cts_offset = static_cast<std::int32_t>(raw);
            pos += 4;
        }
        std::uint32_t sample_flags = traf.defaults.flags;
        if (own_flags) {
            sample_flags = *own_flags;
        } else if (i == 0 && first_flags) {
            sample_flags = *first_flags;
        }
        sample.sync = (sample_flags & k_sample_non_sync) == 0;
        sample.offset = data_pos;
        data_pos += sample.size;
        track.samples.push_back(sample);
    }
    traf.run_end = data_pos;
    return {};
}

Status read_moof(ByteSpan moof, std::uint64_t moof_offset, FileState& file, const Defaults& trex,
                 Track& track) {
    for (const BoxRef& traf_box : list_boxes(moof)) {
        if (traf_box.type != fourcc("traf")) {
            continue;
        }
        TrafState traf;
        traf.base = moof_offset;
        traf.defaults = trex;
        for (const BoxRef& child : list_boxes(traf_box.payload)) {
            if (child.type == fourcc("tfhd")) {
                TWK_CHECK(read_tfhd(child.payload, traf));
            } else if (child.type == fourcc("trun")) {
                TWK_CHECK(read_trun(child.payload, traf, file, track));
            }
        }
    }
    return {};
}

} // namespace

Result<Track> read_stream_track(ByteSource& source) {
    const std::uint64_t length = source.size();
    if (length < 8) {
        return fail("no track in the file");
    }

    std::optional<Track> track;
    Defaults trex;
    FileState file{.length = length};
    std::uint64_t pos = 0;
    Bytes payload;
    while (pos <= length - 8) {
        std::uint8_t header[16];
        TWK_CHECK(source.read_exact_at(pos, std::span(header, 8)));
        std::uint64_t size = *read_u32_be(ByteSpan(header, 8), 0);
        std::uint64_t header_size = 8;
        if (size == 1) {
            if (length - pos < 16) {
                return fail(k_incomplete);
            }
            TWK_CHECK(source.read_exact_at(pos + 8, std::span(header + 8, 8)));
            size = *read_u64_be(ByteSpan(header, 16), 8);
            header_size = 16;
        } else if (size == 0) {
            size = length - pos;
        }
        if (size > length - pos || size < header_size) {
            return fail(k_incomplete);
        }

        const BoxType type = {header[4], header[5], header[6], header[7]};
        const bool is_moov = type == fourcc("moov");
        const bool is_moof = type == fourcc("moof");
        if (is_moov || is_moof) {
            if (size > k_max_header_box) {
                return fail(k_damaged_file);
            }
            payload.resize(static_cast<std::size_t>(size - header_size));
            TWK_CHECK(source.read_exact_at(pos + header_size, payload));
            if (is_moov) {
                TWK_TRY(track, read_moov(payload, trex));
            } else {
                if (!track) {
                    return fail("no track");
                }
                TWK_CHECK(read_moof(payload, pos, file, trex, *track));
            }
        }
        pos += size;
    }

    if (!track) {
        return fail("no track in the file");
    }
    if (track->samples.empty()) {
        return fail("no media in the file");
    }
    return std::move(*track);
}

Result<Track> read_stream_track(const std::filesystem::path& path) {
    TWK_TRY(FileSource file, FileSource::open(path));
    return read_stream_track(file);
}

} // namespace twk::mux
