#pragma once

// Tiny builders for MP4 boxes and EBML elements, so each test states the
// bytes it feeds the readers in a few lines.

#include "mux/boxes.hpp"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace twk::mux::test {

Bytes be16(std::uint16_t value);
Bytes be32(std::uint32_t value);
Bytes be64(std::uint64_t value);
Bytes zeros(std::size_t count);
Bytes text(std::string_view chars);
Bytes cat(std::initializer_list<Bytes> parts);
Bytes cat(const std::vector<Bytes>& parts);

Bytes box(std::string_view type, const Bytes& payload);
// A box whose size field is 1, followed by a 64-bit size.
Bytes large_box(std::string_view type, const Bytes& payload);
Bytes full_box(std::string_view type, std::uint32_t version_and_flags, const Bytes& payload);

// --- fragmented MP4 ---

// A visual sample entry ("avc1" unless named otherwise) of the usual 86 bytes.
Bytes visual_entry(std::uint16_t width, std::uint16_t height, std::string_view type = "avc1");
// An "mp4a" sample entry; `filler` lands at the place where a visual entry
// keeps its width and height.
Bytes sound_entry(std::uint32_t filler = 0);

struct MoovShape {
    std::uint32_t timescale = 90000;
    bool mdhd_v1 = false;
    std::string_view handler = "vide";
    Bytes entry = visual_entry(320, 240);
    std::optional<Bytes> elst; // a whole "elst" box
    std::optional<Bytes> trex; // a whole "trex" box
};

Bytes moov(const MoovShape& shape);
Bytes elst_v0(std::initializer_list<std::int32_t> media_times);
Bytes elst_v1(std::int64_t media_time);
Bytes trex(std::uint32_t duration, std::uint32_t size, std::uint32_t flags);
Bytes ftyp();

struct TrunShape {
    std::uint32_t flags = 0;
    std::uint32_t count = 0;
    std::int32_t data_offset = 0;
    std::uint32_t first_flags = 0;
    std::vector<std::uint32_t> fields; // per-sample fields, in order
};

Bytes trun(const TrunShape& shape);
Bytes tfhd(std::uint32_t flags, std::initializer_list<std::uint32_t> words,
           std::optional<std::uint64_t> base = std::nullopt);
Bytes moof(std::initializer_list<Bytes> trafs);
Bytes traf(std::initializer_list<Bytes> children);
// A "moof" of one run whose data offset points just past the moof and the
// header (8 bytes, or 16 for a 64-bit size) of the "mdat" that follows it.
Bytes moof_before_mdat(TrunShape run, std::int32_t mdat_header = 8);

// --- EBML / WebM ---

Bytes ebml_id(std::uint64_t id);
Bytes ebml_size(std::uint64_t size);
Bytes element(std::uint64_t id, const Bytes& payload);
Bytes uint_element(std::uint64_t id, std::uint64_t value);
// A master element of unknown size: its children simply follow it.
Bytes unknown_size_master(std::uint64_t id);
Bytes simple_block(std::int16_t relative_time, bool key, const Bytes& data,
                   std::uint8_t track = 0x81, std::uint8_t extra_flags = 0);
Bytes block_group(std::int16_t relative_time, const Bytes& data);

struct WebmShape {
    std::uint32_t width = 320;
    std::uint32_t height = 240;
    std::optional<std::uint64_t> timecode_scale;
    std::optional<Bytes> colour; // the Colour element's children
    std::optional<Bytes> codec_private;
};

// EBML header, a Segment with Info and Tracks; clusters are appended by the caller.
Bytes webm_head(const WebmShape& shape);
Bytes cluster(std::uint64_t time, std::initializer_list<Bytes> blocks);

void write_file(const std::filesystem::path& path, const Bytes& data);
Bytes read_file(const std::filesystem::path& path);

} // namespace twk::mux::test
