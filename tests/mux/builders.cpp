/*
 * Makes small MP4 and WebM byte streams for the mux tests. Each helper returns finished bytes, and
 * larger structures are put together from the inside out, because a size can be written only once
 * the payload is known. The MP4 half rests on box and full_box, the WebM half on element, and both
 * join their parts with cat. Flags, counts and sizes of tables are mostly written as given, which
 * lets a test describe odd input as well.
 */
#include "builders.hpp"

#include <fstream>
#include <iterator>

namespace twk::mux::test {

Bytes be16(std::uint16_t value) {
    Bytes out;
    put_u16(out, value);
    return out;
}

Bytes be32(std::uint32_t value) {
    Bytes out;
    put_u32(out, value);
    return out;
}

Bytes be64(std::uint64_t value) {
    Bytes out;
    put_u64(out, value);
    return out;
}

Bytes zeros(std::size_t count) {
    return Bytes(count, 0);
}

Bytes text(std::string_view chars) {
    return Bytes(chars.begin(), chars.end());
}

Bytes cat(std::initializer_list<Bytes> parts) {
    // The explicit vector selects the other overload; passing the list on as it is would call this
    // function again.
    return cat(std::vector<Bytes>(parts));
}

Bytes cat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes box(std::string_view type, const Bytes& payload) {
    // The size counts the 8 header bytes, so 8 bytes of payload give 16. It has to fit 32 bits;
    // large_box is the form for a 64-bit size.
    return cat({be32(static_cast<std::uint32_t>(payload.size() + 8)), text(type), payload});
}

Bytes large_box(std::string_view type, const Bytes& payload) {
    // A 32-bit size of 1 says that the real one follows the type. It counts 16 header bytes, so a
    // payload of 3 gives 19.
    return cat({be32(1), text(type), be64(payload.size() + 16), payload});
}

Bytes full_box(std::string_view type, std::uint32_t version_and_flags, const Bytes& payload) {
    // The word in front holds the version in its top byte and the flags in the other three:
    // 0x01000000 is version 1 without flags.
    return box(type, cat({be32(version_and_flags), payload}));
}

Bytes visual_entry(std::uint16_t width, std::uint16_t height, std::string_view type) {
    // Offsets here count from the end of the 8-byte box header. Byte 7 is the low half of a
    // big-endian data reference index of 1; width and height follow at 24 and 26, so a width of
    // 1920 is written as 07 80.
    Bytes body(78, 0);
    body[7] = 1;
    body[24] = static_cast<std::uint8_t>(width >> 8);
    body[25] = static_cast<std::uint8_t>(width);
    body[26] = static_cast<std::uint8_t>(height >> 8);
    body[27] = static_cast<std::uint8_t>(height);
    return box(type, body);
}

Bytes sound_entry(std::uint32_t filler) {
    // The body has 28 bytes, with two channels and 16 bits per sample; filler takes the last four.
    Bytes body = cat({zeros(6), be16(1), zeros(8), be16(2), be16(16), zeros(4), be32(filler)});
    return box("mp4a", body);
}

Bytes moov(const MoovShape& shape) {
    // Version 1 widens the two times and the duration to 64 bits. That moves the timescale from
    // byte 12 of the payload to byte 20, counted with the version word, so a reader has to look at
    // the version first.
    const Bytes mdhd =
        shape.mdhd_v1
            ? full_box("mdhd", 0x01000000,
                       cat({be64(0), be64(0), be32(shape.timescale), be64(0), be32(0x55C40000)}))
            : full_box("mdhd", 0,
                       cat({be32(0), be32(0), be32(shape.timescale), be32(0), be32(0x55C40000)}));
    const Bytes hdlr =
        full_box("hdlr", 0, cat({be32(0), text(shape.handler), zeros(12), text("x"), zeros(1)}));
    const Bytes stsd = full_box("stsd", 0, cat({be32(1), shape.entry}));
    // The tables are required but list no samples, as in a fragmented file, where the samples are
    // described by each moof.
    const Bytes empty_tables =
        cat({full_box("stts", 0, be32(0)), full_box("stsc", 0, be32(0)),
             full_box("stsz", 0, cat({be32(0), be32(0)})), full_box("stco", 0, be32(0))});
    const Bytes stbl = box("stbl", cat({stsd, empty_tables}));
    const Bytes minf = box("minf", cat({full_box("vmhd", 1, zeros(8)), stbl}));
    const Bytes mdia = box("mdia", cat({mdhd, hdlr, minf}));
    Bytes trak_payload = full_box("tkhd", 3, zeros(80));
    // The edit list goes between tkhd and mdia; without one, no edts box is written at all.
    if (shape.elst) {
        trak_payload = cat({trak_payload, box("edts", *shape.elst)});
    }
    const Bytes trak = box("trak", cat({trak_payload, mdia}));
    Bytes payload = cat({full_box("mvhd", 0, zeros(96)), trak});
    if (shape.trex) {
        payload = cat({payload, box("mvex", *shape.trex)});
    }
    return box("moov", payload);
}

Bytes elst_v0(std::initializer_list<std::int32_t> media_times) {
    Bytes payload = be32(static_cast<std::uint32_t>(media_times.size()));
    for (std::int32_t time : media_times) {
        // Each entry has a duration of 1000, the media time and a rate of 1.0 in 16.16 fixed
        // point. The cast keeps the bits, so -1, the mark of an empty edit, becomes FF FF FF FF.
        payload =
            cat({payload, be32(1000), be32(static_cast<std::uint32_t>(time)), be32(0x00010000)});
    }
    return full_box("elst", 0, payload);
}

Bytes elst_v1(std::int64_t media_time) {
    return full_box(
        "elst", 0x01000000,
        cat({be32(1), be64(1000), be64(static_cast<std::uint64_t>(media_time)), be32(0x00010000)}));
}

Bytes trex(std::uint32_t duration, std::uint32_t size, std::uint32_t flags) {
    // The first two words are track 1 and sample description 1; the defaults for the samples
    // follow.
    return full_box("trex", 0, cat({be32(1), be32(1), be32(duration), be32(size), be32(flags)}));
}

Bytes ftyp() {
    return box("ftyp", cat({text("iso6"), be32(0), text("iso6dash")}));
}

Bytes trun(const TrunShape& shape) {
    // The order is fixed by the format: count, data offset if flag 0x1 is set, first sample flags
    // if 0x4 is set, then the values per sample. Those are copied unchecked, so the caller has to
    // make fields agree with count and the other flags.
    Bytes payload = be32(shape.count);
    if (shape.flags & 0x1) {
        payload = cat({payload, be32(static_cast<std::uint32_t>(shape.data_offset))});
    }
    if (shape.flags & 0x4) {
        payload = cat({payload, be32(shape.first_flags)});
    }
    for (std::uint32_t field : shape.fields) {
        payload = cat({payload, be32(field)});
    }
    return full_box("trun", shape.flags, payload);
}

Bytes tfhd(std::uint32_t flags, std::initializer_list<std::uint32_t> words,
           std::optional<std::uint64_t> base) {
    // Track 1 comes first, then the 64-bit base, then the words. No flag is set for the base or
    // the words; the caller passes flags that match.
    Bytes payload = be32(1);
    if (base) {
        payload = cat({payload, be64(*base)});
    }
    for (std::uint32_t word : words) {
        payload = cat({payload, be32(word)});
    }
    return full_box("tfhd", flags, payload);
}

Bytes moof(std::initializer_list<Bytes> trafs) {
    return box("moof", cat({full_box("mfhd", 0, be32(1)), cat(trafs)}));
}

Bytes traf(std::initializer_list<Bytes> children) {
    return box("traf", cat(children));
}

// The run is taken by value, so the caller's shape stays as it was.
Bytes moof_before_mdat(TrunShape run, std::int32_t mdat_header) {
    // Without this flag trun would leave the offset out, and setting it would change nothing.
    run.flags |= 0x000001;
    // The moof's size does not depend on the data offset's value.
    const auto fragment = [&run] { return moof({traf({tfhd(0x020000, {}), trun(run)})}); };
    // The offset counts from the start of the moof to the first data byte in the mdat. A run
    // without fields or other flags gives a moof of 68 bytes, so a header of 8 makes it 76. The
    // lambda holds run by reference, so the second call writes the new value into a moof of the
    // same size.
    run.data_offset = static_cast<std::int32_t>(fragment().size()) + mdat_header;
    return fragment();
}

namespace {

// The number's big-endian bytes without leading zero bytes (at least one byte).
Bytes minimal_be(std::uint64_t value) {
    Bytes out;
    for (int shift = 56; shift >= 0; shift -= 8) {
        const auto byte = static_cast<std::uint8_t>(value >> shift);
        // Zero bytes are skipped only until the first other byte: 0x0100 gives 01 00. The test on
        // shift keeps one byte for the value 0.
        if (byte != 0 || !out.empty() || shift == 0) {
            out.push_back(byte);
        }
    }
    return out;
}

} // namespace

Bytes ebml_id(std::uint64_t id) {
    // An id already contains its length marker, so its bytes are written without change.
    return minimal_be(id);
}

Bytes ebml_size(std::uint64_t size) {
    // Shortest length whose value bits can hold the size without being all ones.
    for (int length = 1; length <= 8; ++length) {
        // Each byte gives 7 value bits, and all ones is reserved for "unknown size". So 126 fits
        // one byte as FE, while 127 needs two: 40 7F.
        const std::uint64_t limit = (std::uint64_t{1} << (7 * length)) - 1;
        if (size < limit) {
            Bytes out;
            const std::uint64_t marked = size | (std::uint64_t{1} << (7 * length));
            for (int i = length - 1; i >= 0; --i) {
                out.push_back(static_cast<std::uint8_t>(marked >> (8 * i)));
            }
            return out;
        }
    }
    // Reached only for sizes of 2^56 - 1 and above, which eight bytes cannot hold.
    return {};
}

Bytes element(std::uint64_t id, const Bytes& payload) {
    return cat({ebml_id(id), ebml_size(payload.size()), payload});
}

Bytes uint_element(std::uint64_t id, std::uint64_t value) {
    return element(id, minimal_be(value));
}

Bytes unknown_size_master(std::uint64_t id) {
    // Eight size bytes with every value bit set mean "unknown size", so children can simply be
    // appended after it.
    return cat({ebml_id(id), Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}});
}

Bytes simple_block(std::int16_t relative_time, bool key, const Bytes& data, std::uint8_t track,
                   std::uint8_t extra_flags) {
    // 0x80 marks a key frame; extra_flags lets a test add other bits.
    const auto flags = static_cast<std::uint8_t>((key ? 0x80 : 0) | extra_flags);
    // The track byte is written as given and must already carry its marker bit. A negative time
    // keeps its two's complement bits: -1 becomes FF FF.
    return element(0xA3, cat({Bytes{track}, be16(static_cast<std::uint16_t>(relative_time)),
                              Bytes{flags}, data}));
}

Bytes block_group(std::int16_t relative_time, const Bytes& data) {
    // 0x81 is track number 1 with its marker bit. The flags are 0, since a plain block has no key
    // frame bit; the group adds a duration of 33.
    const Bytes block = element(
        0xA1,
        cat({Bytes{0x81}, be16(static_cast<std::uint16_t>(relative_time)), Bytes{0x00}, data}));
    return element(0xA0, cat({block, uint_element(0x9B, 33)}));
}

Bytes webm_head(const WebmShape& shape) {
    const Bytes ebml_header =
        element(0x1A45DFA3, cat({uint_element(0x4286, 1), element(0x4282, text("webm"))}));
    Bytes info = element(0x4489, be32(0)); // Duration, skipped by the reader
    if (shape.timecode_scale) {
        // An absent scale is left out entirely, so a reader has to fall back on its default.
        info = cat({uint_element(0x2AD7B1, *shape.timecode_scale), info});
    }
    Bytes video = cat({uint_element(0xB0, shape.width), uint_element(0xBA, shape.height)});
    if (shape.colour) {
        video = cat({video, element(0x55B0, *shape.colour)});
    }
    Bytes entry = cat({uint_element(0xD7, 1), element(0x86, text("V_VP9")), element(0xE0, video)});
    if (shape.codec_private) {
        entry = cat({entry, element(0x63A2, *shape.codec_private)});
    }
    const Bytes tracks = element(0x1654AE6B, element(0xAE, entry));
    // The segment has no known size and the tracks come last, so a test makes a whole file by
    // appending clusters to these bytes.
    return cat({ebml_header, unknown_size_master(0x18538067), element(0x1549A966, info), tracks});
}

Bytes cluster(std::uint64_t time, std::initializer_list<Bytes> blocks) {
    // The time here is absolute; the times in the blocks are relative to it.
    return element(0x1F43B675, cat({uint_element(0xE7, time), cat(blocks)}));
}

void write_file(const std::filesystem::path& path, const Bytes& data) {
    // Binary mode keeps bytes such as 0A from being translated on platforms that do so.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The stream buffer iterators copy every byte, whitespace included. A file that cannot be
    // opened gives an empty result.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace twk::mux::test
