#include "mux/joiner.hpp"

#include "mux/source.hpp"
#include "mux/stream_reader.hpp"
#include "mux/webm_reader.hpp"
#include "util/try.hpp"

#include <algorithm>
#include <cerrno>
#include <compare>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace twk::mux {

namespace {

constexpr std::string_view k_save_failed = "Could not save the file: ";

// Past this many samples in one track the sample tables of the "moov" could
// no longer be described by 32-bit box sizes (at most 44 table bytes a
// sample, two tracks); no real download comes near it.
constexpr std::size_t k_max_samples_per_track = 40'000'000;

Error save_error(int errnum) {
    return error(ErrorKind::disk, std::string(k_save_failed) + system_error_text(errnum));
}

// The output file behind a 1 MiB write buffer. Sample data are read from
// their source straight into the buffer's free space, so they pass through
// memory once and every write to the file is a whole buffer.
class OutputFile {
public:
    static Result<OutputFile> create(const std::filesystem::path& path) {
        // A FIFO without a reader fails at once instead of holding the join;
        // the writes themselves block as usual.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
        if (fd < 0) {
            return save_error(errno);
        }
        OutputFile out(fd);
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            return save_error(errno);
        }
        return out;
    }

    OutputFile(OutputFile&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)), m_buffer(std::move(other.m_buffer)),
          m_used(other.m_used) {}
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    OutputFile& operator=(OutputFile&&) = delete;
    ~OutputFile() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

    Status write(ByteSpan data) {
        while (!data.empty()) {
            if (m_used == m_buffer.size()) {
                TWK_CHECK(flush());
            }
            const std::size_t take = std::min(data.size(), m_buffer.size() - m_used);
            std::copy_n(data.begin(), take, m_buffer.begin() + static_cast<std::ptrdiff_t>(m_used));
            m_used += take;
            data = data.subspan(take);
        }
        return {};
    }

    // Appends `length` bytes of `input` from `offset`, in pieces of at most 1 MiB.
    Status copy_from(ByteSource& input, std::uint64_t offset, std::uint64_t length) {
        std::uint64_t done = 0;
        while (done < length) {
            if (m_used == m_buffer.size()) {
                TWK_CHECK(flush());
            }
            const auto piece = static_cast<std::size_t>(
                std::min<std::uint64_t>(length - done, m_buffer.size() - m_used));
            auto got = input.read_at(offset + done, std::span(m_buffer.data() + m_used, piece));
            if (!got || *got != piece) {
                return damaged(k_incomplete);
            }
            m_used += piece;
            done += piece;
        }
        return {};
    }

    Status flush() {
        ByteSpan data(m_buffer.data(), m_used);
        m_used = 0;
        while (!data.empty()) {
            const ssize_t written = ::write(m_fd, data.data(), data.size());
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return save_error(errno);
            }
            data = data.subspan(static_cast<std::size_t>(written));
        }
        return {};
    }

private:
    explicit OutputFile(int fd) : m_fd(fd), m_buffer(k_copy_piece) {}

    int m_fd = -1;
    Bytes m_buffer;
    std::size_t m_used = 0;
};

Bytes make_ftyp() {
    Bytes payload;
    for (const char* brand : {"isom"}) {
        payload.insert(payload.end(), brand, brand + 4);
    }
    put_u32(payload, 0x00000200);
    for (const char* brand : {"isom", "iso2", "iso6", "mp41"}) {
        payload.insert(payload.end(), brand, brand + 4);
    }
    return make_box(fourcc("ftyp"), payload);
}

Bytes make_mdat_header(std::uint64_t payload_size, bool big) {
    Bytes header;
    if (big) {
        put_u32(header, 1);
        header.insert(header.end(), {'m', 'd', 'a', 't'});
        put_u64(header, payload_size + 16);
    } else {
        put_u32(header, static_cast<std::uint32_t>(payload_size + 8));
        header.insert(header.end(), {'m', 'd', 'a', 't'});
    }
    return header;
}

// Copies one chunk's samples, merging samples that touch in the source into
// one run of reads.
Status copy_chunk(const Chunk& chunk, const Track& track, FileSource& input, OutputFile& out) {
    const std::size_t end = chunk.first_sample + chunk.sample_count;
    std::size_t i = chunk.first_sample;
    while (i < end) {
        const std::uint64_t run_offset = track.samples[i].offset;
        std::uint64_t run_length = track.samples[i].size;
        ++i;
        while (i < end && track.samples[i].offset == run_offset + run_length) {
            run_length += track.samples[i].size;
            ++i;
        }
        // Where a seek would have been refused, say so as the system does.
        if (run_offset > static_cast<std::uint64_t>(INT64_MAX)) {
            return error(ErrorKind::damaged, system_error_text(EINVAL));
        }
        TWK_CHECK(out.copy_from(input, run_offset, run_length));
    }
    return {};
}

Status check_sample_count(const Track& track) {
    if (track.samples.size() > k_max_samples_per_track) {
        return damaged("the video is too long");
    }
    return {};
}

// The tracks to join, video first, and beside each its file opened again for
// the copy.
struct Inputs {
    std::vector<Track> tracks;
    std::vector<FileSource> files;
};

Status add_input(Inputs& inputs, Track track, const std::filesystem::path& path) {
    inputs.tracks.push_back(std::move(track));
    TWK_TRY(FileSource file, FileSource::open(path));
    inputs.files.push_back(std::move(file));
    return {};
}

Result<Inputs> read_inputs(const MuxRequest& request) {
    Inputs inputs;
    TWK_TRY(Track video, request.is_webm ? read_webm_track(request.video_path, request.fps)
                                         : read_stream_track(request.video_path));
    TWK_CHECK(add_input(inputs, std::move(video), request.video_path));
    if (request.audio_path) {
        TWK_TRY(Track audio, read_stream_track(*request.audio_path));
        TWK_CHECK(add_input(inputs, std::move(audio), *request.audio_path));
    }
    return inputs;
}

// Copies every chunk's samples in order. The cancel flag is looked at after a
// chunk once more than k_cancel_interval bytes have passed since the last look.
Status copy_chunks(std::span<const Chunk> chunks, Inputs& inputs, OutputFile& out,
                   const CancelFlag& cancel) {
    std::uint64_t copied = 0;
    std::uint64_t last_look = 0;
    for (const Chunk& chunk : chunks) {
        TWK_CHECK(copy_chunk(chunk, inputs.tracks[chunk.track], inputs.files[chunk.track], out));
        copied += chunk.bytes;
        if (copied - last_look > k_cancel_interval) {
            last_look = copied;
            if (is_cancelled(cancel)) {
                return error(ErrorKind::cancelled, "cancelled");
            }
        }
    }
    return {};
}

} // namespace

std::vector<Chunk> plan_chunks(std::span<const Track> tracks) {
    std::vector<Chunk> chunks;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const Track& track = tracks[t];
        const std::uint64_t half_second = track.timescale / 2;
        std::uint64_t chunk_start = 0;
        std::uint64_t sum = 0;
        std::uint64_t bytes = 0;
        std::size_t first = 0;
        for (std::size_t i = 0; i < track.samples.size(); ++i) {
            sum += track.samples[i].duration;
            bytes += track.samples[i].size;
            if (sum >= half_second || i + 1 == track.samples.size()) {
                chunks.push_back(
                    {t, first, i + 1 - first,
                     static_cast<double>(chunk_start) / static_cast<double>(track.timescale),
                     bytes});
                chunk_start += sum;
                sum = 0;
                bytes = 0;
                first = i + 1;
            }
        }
    }
    std::stable_sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) {
        const auto order = std::strong_order(a.start, b.start);
        if (order != 0) {
            return order < 0;
        }
        return a.track < b.track;
    });
    return chunks;
}

Result<MuxLayout> plan_layout(std::span<const Track> tracks, std::span<const Chunk> chunks) {
    for (const Track& track : tracks) {
        TWK_CHECK(check_sample_count(track));
    }
    MuxLayout layout;
    layout.ftyp = make_ftyp();
    for (const Chunk& chunk : chunks) {
        layout.payload_size += chunk.bytes;
    }
    layout.big = layout.payload_size > k_big_payload;

    Bytes sizing = build_moov(tracks, chunks, 0, layout.big);
    // The headroom below 4 GiB normally absorbs the header boxes; a "moov" so
    // large that 32-bit chunk offsets would wrap needs the 64-bit layout too.
    const std::uint64_t small_end = layout.ftyp.size() + sizing.size() + 8 + layout.payload_size;
    if (!layout.big && small_end > UINT32_MAX) {
        layout.big = true;
        sizing = build_moov(tracks, chunks, 0, true);
    }
    layout.mdat_header = make_mdat_header(layout.payload_size, layout.big);
    const std::uint64_t data_offset =
        layout.ftyp.size() + sizing.size() + layout.mdat_header.size();
    layout.moov = build_moov(tracks, chunks, data_offset, layout.big);
    return layout;
}

Status join_streams(MuxRequest request) {
    TWK_TRY(Inputs inputs, read_inputs(request));
    const std::vector<Chunk> chunks = plan_chunks(inputs.tracks);
    TWK_TRY(const MuxLayout layout, plan_layout(inputs.tracks, chunks));

    // Emptying the output must never destroy a stream that is still to be copied.
    for (const FileSource& input : inputs.files) {
        if (input.is_same_file(request.out_path)) {
            return save_error(EINVAL);
        }
    }
    // A picture in place of the sound would be written as a second video track.
    if (inputs.tracks.size() > 1 && inputs.tracks[1].is_video) {
        return damaged("no audio in the file");
    }
    TWK_TRY(OutputFile out, OutputFile::create(request.out_path));
    TWK_CHECK(out.write(layout.ftyp));
    TWK_CHECK(out.write(layout.moov));
    TWK_CHECK(out.write(layout.mdat_header));
    TWK_CHECK(copy_chunks(chunks, inputs, out, request.cancel));
    return out.flush();
}

} // namespace twk::mux
