#include "mux/stream_reader.hpp"

#include "util/try.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace twk::mux {

namespace {

struct Defaults {
    std::uint32_t duration = 0;
    std::uint32_t size = 0;
    std::uint32_t flags = 0;
};

// The 32-bit fields that follow a "tfhd"'s track ID and base data offset
// (flag 0x000001), in file order, each with the flag that announces it. The
// sample description index is passed over.
constexpr std::uint32_t k_tfhd_base_offset = 0x000001;
constexpr std::pair<std::uint32_t, std::uint32_t Defaults::*> k_tfhd_fields[] = {
    {0x000002, nullptr},
    {0x000008, &Defaults::duration},
    {0x000010, &Defaults::size},
    {0x000020, &Defaults::flags},
};

constexpr std::uint32_t k_trun_data_offset = 0x000001;
constexpr std::uint32_t k_trun_first_flags = 0x000004;

// What one sample of a "trun" may carry.
struct SampleFields {
    std::optional<std::uint32_t> duration;
    std::optional<std::uint32_t> size;
    std::optional<std::uint32_t> flags;
    std::optional<std::uint32_t> cts;
};

// The per-sample fields of a "trun", in file order, each with its flag.
constexpr std::pair<std::uint32_t, std::optional<std::uint32_t> SampleFields::*>
    k_trun_sample_fields[] = {
        {0x000100, &SampleFields::duration},
        {0x000200, &SampleFields::size},
        {0x000400, &SampleFields::flags},
        {0x000800, &SampleFields::cts},
};

constexpr std::uint32_t k_sample_non_sync = 0x00010000;

struct TrafState {
    std::uint64_t base = 0;
    Defaults defaults;
    std::uint64_t run_end = 0;
    bool run_seen = false;
};

// What the reader keeps across the whole file.
struct FileState {
    std::uint64_t length = 0;
    std::optional<Track> track;
    Defaults trex;
    // Samples of runs without per-sample fields, over every run read so far.
    std::uint64_t fieldless_samples = 0;
};

// The timing, kind and sample entry of the first track's media.
Status read_media(ByteSpan trak, Track& track) {
    auto mdhd = find_box_path(trak, {fourcc("mdia"), fourcc("mdhd")});
    if (!mdhd) {
        return damaged("no mdhd");
    }
    const bool mdhd_v1 = !mdhd->empty() && (*mdhd)[0] == 1;
    TWK_TRY(const std::uint32_t timescale, read_u32_be(*mdhd, mdhd_v1 ? 20 : 12));
    track.timescale = timescale == 0 ? 1 : timescale;

    auto hdlr = find_box_path(trak, {fourcc("mdia"), fourcc("hdlr")});
    if (!hdlr) {
        return damaged("no hdlr");
    }
    track.is_video = hdlr->size() >= 12 && (*hdlr)[8] == 'v' && (*hdlr)[9] == 'i' &&
                     (*hdlr)[10] == 'd' && (*hdlr)[11] == 'e';

    auto stsd =
        find_box_path(trak, {fourcc("mdia"), fourcc("minf"), fourcc("stbl"), fourcc("stsd")});
    if (!stsd) {
        return damaged("no stsd");
    }
    TWK_TRY(const std::uint32_t entry_size, read_u32_be(*stsd, 8));
    // An entry shorter than a box header would leave the output's "stsd" unreadable.
    if (entry_size < 8 || 8 + static_cast<std::uint64_t>(entry_size) > stsd->size()) {
        return damaged("damaged stsd");
    }
    const ByteSpan entry = stsd->subspan(8, entry_size);
    track.entry.assign(entry.begin(), entry.end());
    if (track.is_video) {
        TWK_TRY(const std::uint32_t dimensions, read_u32_be(entry, 32));
        track.width = dimensions >> 16;
        track.height = dimensions & 0xFFFF;
    }
    return {};
}

// The start of the single edit; 0 without one.
Result<std::int64_t> read_media_time(ByteSpan trak) {
    auto elst = find_box_path(trak, {fourcc("edts"), fourcc("elst")});
    if (!elst) {
        return std::int64_t{0};
    }
    TWK_TRY(const std::uint32_t entries, read_u32_be(*elst, 4));
    if (entries != 1) {
        return std::int64_t{0};
    }
    std::int64_t media_time = 0;
    if (!elst->empty() && (*elst)[0] == 1) {
        TWK_TRY(const std::uint64_t raw, read_u64_be(*elst, 16));
        media_time = static_cast<std::int64_t>(raw);
    } else {
        TWK_TRY(const std::uint32_t raw, read_u32_be(*elst, 12));
        media_time = static_cast<std::int32_t>(raw);
    }
    return media_time < 0 ? 0 : media_time;
}

Status read_moov(ByteSpan moov, FileState& file) {
    auto trak = find_box_path(moov, {fourcc("trak")});
    if (!trak) {
        return damaged("no track");
    }
    Track track;
    TWK_CHECK(read_media(*trak, track));
    TWK_TRY(track.media_time, read_media_time(*trak));

    if (auto trex = find_box_path(moov, {fourcc("mvex"), fourcc("trex")})) {
        TWK_TRY(file.trex.duration, read_u32_be(*trex, 12));
        TWK_TRY(file.trex.size, read_u32_be(*trex, 16));
        TWK_TRY(file.trex.flags, read_u32_be(*trex, 20));
    }
    file.track = std::move(track);
    return {};
}

// Reads the 32-bit field at `pos` into `out` and moves past it, when `flag`
// is set in `flags`.
Status read_optional_u32(ByteSpan box, std::uint32_t flags, std::uint32_t flag, std::uint64_t& pos,
                         std::optional<std::uint32_t>& out) {
    if (flags & flag) {
        TWK_TRY(out, read_u32_be(box, pos));
        pos += 4;
    }
    return {};
}

Status read_tfhd(ByteSpan tfhd, TrafState& traf) {
    TWK_TRY(const std::uint32_t flags, read_u32_be(tfhd, 0));
    std::uint64_t pos = 8;
    if (flags & k_tfhd_base_offset) {
        TWK_TRY(traf.base, read_u64_be(tfhd, pos));
        pos += 8;
    }
    for (const auto& [flag, field] : k_tfhd_fields) {
        std::optional<std::uint32_t> value;
        TWK_CHECK(read_optional_u32(tfhd, flags, flag, pos, value));
        if (value && field) {
            traf.defaults.*field = *value;
        }
    }
    return {};
}

// A "trun" up to its first sample.
struct RunHeader {
    std::uint32_t flags = 0;
    std::uint32_t count = 0;
    std::uint64_t data_pos = 0;
    std::optional<std::uint32_t> first_flags;
    std::uint64_t samples_at = 8; // where the per-sample fields start
};

Result<RunHeader> read_run_header(ByteSpan trun, const TrafState& traf) {
    RunHeader run;
    TWK_TRY(run.flags, read_u32_be(trun, 0));
    TWK_TRY(run.count, read_u32_be(trun, 4));
    run.data_pos = traf.run_seen ? traf.run_end : traf.base;
    std::optional<std::uint32_t> data_offset;
    TWK_CHECK(read_optional_u32(trun, run.flags, k_trun_data_offset, run.samples_at, data_offset));
    if (data_offset) {
        run.data_pos = traf.base + static_cast<std::uint64_t>(static_cast<std::int64_t>(
                                       static_cast<std::int32_t>(*data_offset)));
    }
    TWK_CHECK(
        read_optional_u32(trun, run.flags, k_trun_first_flags, run.samples_at, run.first_flags));
    return run;
}

// A count that neither the box nor the file can hold would exhaust memory.
Status check_run_count(ByteSpan trun, const RunHeader& run, const TrafState& traf,
                       FileState& file) {
    std::uint64_t fields = 0;
    for (const auto& field : k_trun_sample_fields) {
        fields += (run.flags & field.first) != 0 ? 1 : 0;
    }
    if (trun.size() < run.samples_at + 4 * fields * run.count) {
        return damaged("damaged trun");
    }
    if (fields == 0) {
        // Nothing in the box bounds the count then; the samples must at least
        // lie in the file. Runs may point at the same bytes again, so the
        // bound holds over all of them together too: each such sample takes
        // at least one byte of the file.
        const std::uint64_t sample_size = std::max<std::uint32_t>(traf.defaults.size, 1);
        if (run.data_pos > file.length || run.count > (file.length - run.data_pos) / sample_size ||
            run.count > file.length - file.fieldless_samples) {
            return damaged("damaged trun");
        }
        file.fieldless_samples += run.count;
    }
    return {};
}

// One sample's fields at `pos`, with the defaults for what it leaves out.
Result<Sample> read_run_sample(ByteSpan trun, const RunHeader& run, const Defaults& defaults,
                               bool first, std::uint64_t& pos) {
    SampleFields fields;
    for (const auto& [flag, field] : k_trun_sample_fields) {
        TWK_CHECK(read_optional_u32(trun, run.flags, flag, pos, fields.*field));
    }
    if (!fields.flags && first) {
        fields.flags = run.first_flags;
    }
    Sample sample;
    sample.duration = fields.duration.value_or(defaults.duration);
    sample.size = fields.size.value_or(defaults.size);
    sample.cts_offset = static_cast<std::int32_t>(fields.cts.value_or(0));
    sample.sync = (fields.flags.value_or(defaults.flags) & k_sample_non_sync) == 0;
    return sample;
}

Status read_trun(ByteSpan trun, TrafState& traf, FileState& file) {
    TWK_TRY(const RunHeader run, read_run_header(trun, traf));
    TWK_CHECK(check_run_count(trun, run, traf, file));
    traf.run_seen = true;

    // Room for the whole run at once, growing geometrically: a stream has
    // hundreds of runs, and exact growth would copy the list for each.
    std::vector<Sample>& samples = file.track->samples;
    const std::size_t needed = samples.size() + run.count;
    if (needed > samples.capacity()) {
        samples.reserve(std::max(needed, 2 * samples.capacity()));
    }
    std::uint64_t pos = run.samples_at;
    std::uint64_t data_pos = run.data_pos;
    for (std::uint32_t i = 0; i < run.count; ++i) {
        TWK_TRY(Sample sample, read_run_sample(trun, run, traf.defaults, i == 0, pos));
        sample.offset = data_pos;
        data_pos += sample.size;
        samples.push_back(sample);
    }
    traf.run_end = data_pos;
    return {};
}

Status read_moof(ByteSpan moof, std::uint64_t moof_offset, FileState& file) {
    if (!file.track) {
        return damaged("no track");
    }
    for (const BoxRef& traf_box : list_boxes(moof)) {
        if (traf_box.type != fourcc("traf")) {
            continue;
        }
        TrafState traf{.base = moof_offset, .defaults = file.trex};
        for (const BoxRef& child : list_boxes(traf_box.payload)) {
            if (child.type == fourcc("tfhd")) {
                TWK_CHECK(read_tfhd(child.payload, traf));
            } else if (child.type == fourcc("trun")) {
                TWK_CHECK(read_trun(child.payload, traf, file));
            }
        }
    }
    return {};
}

// The header of the top-level box at `pos`, which must lie whole in the file.
Result<BoxHeader> read_top_box_header(ByteSource& source, std::uint64_t pos, std::uint64_t length) {
    std::uint8_t head[16];
    TWK_CHECK(source.read_exact_at(pos, std::span(head, 8)));
    std::size_t head_size = 8;
    if (*read_u32_be(ByteSpan(head, 4), 0) == 1 && length - pos >= 16) {
        TWK_CHECK(source.read_exact_at(pos + 8, std::span(head + 8, 8)));
        head_size = 16;
    }
    auto header = parse_box_header(ByteSpan(head, head_size), length - pos);
    if (!header) {
        return damaged(k_incomplete);
    }
    return *header;
}

// Reads a "moov" or "moof" into memory and takes what it says.
Status read_header_box(ByteSource& source, std::uint64_t pos, const BoxHeader& header,
                       FileState& file, Bytes& payload) {
    if (header.size > k_max_header_box) {
        return damaged(k_damaged_file);
    }
    payload.resize(static_cast<std::size_t>(header.size - header.header_size));
    TWK_CHECK(source.read_exact_at(pos + header.header_size, payload));
    if (header.type == fourcc("moov")) {
        return read_moov(payload, file);
    }
    return read_moof(payload, pos, file);
}

} // namespace

Result<Track> read_stream_track(ByteSource& source) {
    FileState file{.length = source.size()};
    if (file.length < 8) {
        return damaged("no track in the file");
    }
    Bytes payload;
    for (std::uint64_t pos = 0; pos <= file.length - 8;) {
        TWK_TRY(const BoxHeader header, read_top_box_header(source, pos, file.length));
        if (header.type == fourcc("moov") || header.type == fourcc("moof")) {
            TWK_CHECK(read_header_box(source, pos, header, file, payload));
        }
        pos += header.size;
    }
    if (!file.track) {
        return damaged("no track in the file");
    }
    if (file.track->samples.empty()) {
        return damaged("no media in the file");
    }
    return std::move(*file.track);
}

Result<Track> read_stream_track(const std::filesystem::path& path) {
    TWK_TRY(FileSource file, FileSource::open(path));
    return read_stream_track(file);
}

} // namespace twk::mux
