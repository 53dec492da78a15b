#pragma once

#include "mux/moov_builder.hpp"
#include "mux/track.hpp"
#include "util/cancel.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace twk::mux {

// What a download job hands to the joiner.
struct MuxRequest {
    std::filesystem::path video_path;
    bool is_webm = false;
    double fps = 30.0; // only for the last WebM frame's duration
    std::optional<std::filesystem::path> audio_path;
    std::filesystem::path out_path;
    CancelFlag cancel;
};

// Payloads above this get 64-bit chunk offsets and a 64-bit "mdat" size.
inline constexpr std::uint64_t k_big_payload = 0xF0000000;
inline constexpr std::uint64_t k_copy_piece = 1024 * 1024;
inline constexpr std::uint64_t k_cancel_interval = 16 * 1024 * 1024;

// Cuts each track into chunks of about half a second and orders all chunks
// by start time, the video first at equal times.
std::vector<Chunk> plan_chunks(std::span<const Track> tracks);

// The output's layout: its header boxes and where the payload starts.
struct MuxLayout {
    Bytes ftyp;
    Bytes moov;
    Bytes mdat_header;
    std::uint64_t payload_size = 0;
    bool big = false;
};

Result<MuxLayout> plan_layout(std::span<const Track> tracks, std::span<const Chunk> chunks);

// Writes one ordinary MP4 file from the request's streams. Its errors are
// `cancelled` for a cancel seen during the copy, `damaged` for streams that
// cannot be read as media, `disk` for an output that cannot be written,
// `user` for an input that is not a regular file, and `other` for the
// system's texts about the inputs.
Status join_streams(MuxRequest request);

} // namespace twk::mux
