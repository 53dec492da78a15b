#include "mux/webm_reader.hpp"

#include "mux/int128.hpp"
#include "util/try.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

namespace twk::mux {

namespace {

constexpr std::uint64_t k_segment = 0x18538067;
constexpr std::uint64_t k_info = 0x1549A966;
constexpr std::uint64_t k_tracks = 0x1654AE6B;
constexpr std::uint64_t k_track_entry = 0xAE;
constexpr std::uint64_t k_video = 0xE0;
constexpr std::uint64_t k_colour = 0x55B0;
constexpr std::uint64_t k_cluster = 0x1F43B675;
constexpr std::uint64_t k_block_group = 0xA0;

constexpr std::uint64_t k_pixel_width = 0xB0;
constexpr std::uint64_t k_pixel_height = 0xBA;
constexpr std::uint64_t k_cluster_timecode = 0xE7;
constexpr std::uint64_t k_timecode_scale = 0x2AD7B1;
constexpr std::uint64_t k_primaries = 0x55BB;
constexpr std::uint64_t k_transfer = 0x55BA;
constexpr std::uint64_t k_matrix = 0x55B1;
constexpr std::uint64_t k_range = 0x55B9;
constexpr std::uint64_t k_codec_private = 0x63A2;
constexpr std::uint64_t k_simple_block = 0xA3;
constexpr std::uint64_t k_block = 0xA1;

constexpr std::size_t k_buffer_size = 64 * 1024;
constexpr std::size_t k_jump_read = 512;
constexpr std::uint64_t k_long_skip = 16 * 1024;
constexpr std::uint64_t k_max_value_bytes = 4096;
constexpr std::uint32_t k_timescale = 90000;

const std::string k_no_video = "no video in the file";
const std::string k_unsupported = "unsupported webm";

bool is_master(std::uint64_t id) {
    switch (id) {
    case k_segment:
    case k_info:
    case k_tracks:
    case k_track_entry:
    case k_video:
    case k_colour:
    case k_cluster:
    case k_block_group:
        return true;
    default:
        return false;
    }
}

// Forward reads through a 64 KiB window; a skip past the window only moves
// the position, so frame data are never read. After a long skip the window is
// refilled with a small read, since what follows is usually just the next
// block's few header bytes; after short skips (small frames) a whole window
// takes in the headers of many blocks at once.
class BufferedReader final : public ByteStream {
public:
    explicit BufferedReader(ByteSource& source) : m_source(source), m_buffer(k_buffer_size) {}

    std::uint64_t position() const { return m_pos; }
    void seek(std::uint64_t pos) {
        m_last_skip = pos > m_pos ? pos - m_pos : 0;
        m_pos = pos;
    }

    Result<std::uint8_t> read_byte() override {
        if (!in_buffer(m_pos)) {
            const bool long_skip = m_pos != m_start + m_len && m_last_skip >= k_long_skip;
            const std::size_t want = long_skip ? k_jump_read : m_buffer.size();
            auto got = m_source.read_at(m_pos, std::span(m_buffer.data(), want));
            if (!got) {
                return std::move(got).take_error();
            }
            m_start = m_pos;
            m_len = *got;
            if (m_len == 0) {
                return error(std::string(k_incomplete));
            }
        }
        return m_buffer[static_cast<std::size_t>(m_pos++ - m_start)];
    }

    Status read_exact(std::span<std::uint8_t> out) {
        for (auto& byte : out) {
            TWK_TRY(byte, read_byte());
        }
        return {};
    }

private:
    bool in_buffer(std::uint64_t pos) const { return pos >= m_start && pos - m_start < m_len; }

    ByteSource& m_source;
    std::vector<std::uint8_t> m_buffer;
    std::uint64_t m_start = 0;
    std::uint64_t m_len = 0;
    std::uint64_t m_pos = 0;
    std::uint64_t m_last_skip = 0;
};

struct Frame {
    std::uint64_t time = 0;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    bool key = false;
};

struct Vp9Features {
    std::uint8_t profile = 0;
    std::uint8_t level = 51;
    std::uint8_t bit_depth = 8;
    std::uint8_t chroma = 1;
};

struct WebmState {
    std::uint64_t cluster_time = 0;
    std::uint64_t scale = 1'000'000;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t primaries = 1;
    std::uint8_t transfer = 1;
    std::uint8_t matrix = 1;
    std::uint8_t range = 1;
    Bytes codec_private;
    std::vector<Frame> frames;
};

std::uint64_t be_number(ByteSpan value) {
    std::uint64_t out = 0;
    for (std::uint8_t byte : value) {
        out = (out << 8) | byte;
    }
    return out;
}

std::uint8_t last_byte(ByteSpan value) {
    return value.empty() ? 0 : value.back();
}

Status read_block(BufferedReader& in, WebmState& state, std::uint64_t size, bool simple) {
    if (size <= 4) {
        return {};
    }
    const std::uint64_t payload = in.position();
    std::array<std::uint8_t, 4> head{};
    TWK_CHECK(in.read_exact(head));
    const bool one_byte_track = (head[0] & 0x80) != 0;
    const std::uint8_t flags = head[3];
    if (!one_byte_track || (flags & 0x06) != 0) {
        return error(k_unsupported);
    }
    // A frame of 4 GiB or more cannot be described by an MP4 sample size.
    if (size - 4 > UINT32_MAX) {
        return error(k_unsupported);
    }
    const auto relative = static_cast<std::int16_t>((head[1] << 8) | head[2]);
    std::uint64_t time = state.cluster_time;
    if (relative < 0) {
        const auto back = static_cast<std::uint64_t>(-static_cast<std::int32_t>(relative));
        time = time < back ? 0 : time - back;
    } else {
        const auto ahead = static_cast<std::uint64_t>(relative);
        time = time > UINT64_MAX - ahead ? UINT64_MAX : time + ahead;
    }
    const bool key = simple ? (flags & 0x80) != 0 : state.frames.empty();
    state.frames.push_back({time, payload + 4, static_cast<std::uint32_t>(size - 4), key});
    return {};
}

Status read_value_element(BufferedReader& in, WebmState& state, std::uint64_t id,
                          std::uint64_t size) {
    Bytes value(static_cast<std::size_t>(std::min(size, k_max_value_bytes)));
    TWK_CHECK(in.read_exact(value));
    switch (id) {
    case k_pixel_width:
        state.width = static_cast<std::uint32_t>(be_number(value));
        break;
    case k_pixel_height:
        state.height = static_cast<std::uint32_t>(be_number(value));
        break;
    case k_cluster_timecode:
        state.cluster_time = be_number(value);
        break;
    case k_timecode_scale:
        state.scale = std::max<std::uint64_t>(be_number(value), 1);
        break;
    case k_primaries:
        state.primaries = last_byte(value);
        break;
    case k_transfer:
        state.transfer = last_byte(value);
        break;
    case k_matrix:
        state.matrix = last_byte(value);
        break;
    case k_range:
        state.range = last_byte(value);
        break;
    case k_codec_private:
        state.codec_private = std::move(value);
        break;
    default:
        break;
    }
    return {};
}

bool is_value_element(std::uint64_t id) {
    switch (id) {
    case k_pixel_width:
    case k_pixel_height:
    case k_cluster_timecode:
    case k_timecode_scale:
    case k_primaries:
    case k_transfer:
    case k_matrix:
    case k_range:
    case k_codec_private:
        return true;
    default:
        return false;
    }
}

Vp9Features read_vp9_features(const Bytes& codec_private) {
    Vp9Features features;
    if (codec_private.size() < 3) {
        return features;
    }
    const std::uint64_t n = codec_private.size();
    std::uint64_t start = 0;
    while (start + 2 < n) {
        const std::uint8_t id = codec_private[start];
        const std::uint8_t length = codec_private[start + 1];
        const std::uint8_t value = codec_private[start + 2];
        switch (id) {
        case 1:
            features.profile = value;
            break;
        case 2:
            features.level = value;
            break;
        case 3:
            features.bit_depth = value;
            break;
        case 4:
            features.chroma = value;
            break;
        default:
            break;
        }
        start += 2 + static_cast<std::uint64_t>(length);
    }
    return features;
}

Bytes make_vp09_entry(const WebmState& state, const Vp9Features& features) {
    Bytes body(78, 0);
    body[7] = 1; // data reference index
    body[24] = static_cast<std::uint8_t>(state.width >> 8);
    body[25] = static_cast<std::uint8_t>(state.width);
    body[26] = static_cast<std::uint8_t>(state.height >> 8);
    body[27] = static_cast<std::uint8_t>(state.height);
    body[28] = 0x00, body[29] = 0x48; // 72 dpi, 16.16
    body[32] = 0x00, body[33] = 0x48;
    body[41] = 1; // frame count
    body[74] = 0x00, body[75] = 0x18;
    body[76] = 0xFF, body[77] = 0xFF;

    const bool full_range = state.range == 2;
    const Bytes vpcc_payload = {
        1,
        0,
        0,
        0,
        features.profile,
        features.level,
        static_cast<std::uint8_t>((features.bit_depth << 4) | (features.chroma << 1) |
                                  (full_range ? 1 : 0)),
        state.primaries,
        state.transfer,
        state.matrix,
        0,
        0,
    };
    const Bytes colr_payload = {
        'n',
        'c',
        'l',
        'x',
        0,
        state.primaries,
        0,
        state.transfer,
        0,
        state.matrix,
        static_cast<std::uint8_t>(full_range ? 0x80 : 0),
    };
    const Bytes vpcc = make_box(fourcc("vpcC"), vpcc_payload);
    const Bytes colr = make_box(fourcc("colr"), colr_payload);
    return make_box(fourcc("vp09"), concat_boxes(body, vpcc, colr));
}

} // namespace

Result<Vint> read_ebml_vint(ByteStream& in, VintMode mode) {
    TWK_TRY(const std::uint8_t first, in.read_byte());
    if (first == 0) {
        return error("bad ebml");
    }
    const std::uint32_t length = static_cast<std::uint32_t>(std::countl_zero(first)) + 1;
    const std::uint8_t marker = static_cast<std::uint8_t>(0x80u >> (length - 1));
    const std::uint8_t value_bits = static_cast<std::uint8_t>(marker - 1);
    std::uint64_t value = mode == VintMode::Id ? first : (first & value_bits);
    bool all_ones = (first & value_bits) == value_bits;
    for (std::uint32_t i = 1; i < length; ++i) {
        TWK_TRY(const std::uint8_t byte, in.read_byte());
        value = (value << 8) | byte;
        all_ones = all_ones && byte == 0xFF;
    }
    if (mode == VintMode::Size && all_ones) {
        value = k_ebml_unknown_size;
    }
    return Vint{value, length};
}

std::uint32_t last_frame_duration(double fps) {
    // NaN is treated like a missing rate: the slowest allowed one.
    const double rate = std::isnan(fps) ? 1.0 : std::min(std::max(fps, 1.0), 240.0);
    return static_cast<std::uint32_t>(90000.0 / rate);
}

std::uint64_t webm_time_to_90k(std::uint64_t time, std::uint64_t scale) {
    // time × scale × 90000 / 10^9 = time × scale × 9 / 10^5. The product of
    // the two 64-bit numbers always fits 128 bits; splitting the quotient keeps
    // the factor 9 from overflowing it while staying exact.
    const UInt128 product = static_cast<UInt128>(time) * scale;
    const UInt128 q = product / 100000;
    const UInt128 r = product % 100000;
    const UInt128 ticks = q * 9 + (r * 9) / 100000;
    return ticks > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ticks);
}

Result<Track> read_webm_track(ByteSource& source, double fps) {
    const std::uint64_t length = source.size();
    if (length == 0) {
        return error(k_no_video);
    }

    BufferedReader in(source);
    WebmState state;
    while (in.position() < length) {
        auto id = read_ebml_vint(in, VintMode::Id);
        if (!id) {
            break;
        }
        auto size = read_ebml_vint(in, VintMode::Size);
        if (!size) {
            break;
        }
        if (is_master(id->value)) {
            continue;
        }
        const std::uint64_t start = in.position();
        if (size->value == k_ebml_unknown_size || start > length || size->value > length - start) {
            return error(std::string(k_incomplete));
        }
        if (id->value == k_simple_block || id->value == k_block) {
            TWK_CHECK(read_block(in, state, size->value, id->value == k_simple_block));
        } else if (is_value_element(id->value)) {
            TWK_CHECK(read_value_element(in, state, id->value, size->value));
        }
        in.seek(start + size->value);
    }

    if (state.frames.empty() || state.width == 0) {
        return error(k_no_video);
    }

    Track track;
    track.samples.reserve(state.frames.size());
    for (std::size_t i = 0; i < state.frames.size(); ++i) {
        const Frame& frame = state.frames[i];
        std::uint32_t duration = last_frame_duration(fps);
        if (i + 1 < state.frames.size()) {
            const std::uint64_t own = webm_time_to_90k(frame.time, state.scale);
            const std::uint64_t next = webm_time_to_90k(state.frames[i + 1].time, state.scale);
            duration = next >= own ? static_cast<std::uint32_t>(next - own) : 0;
        }
        track.samples.push_back({frame.offset, frame.size, duration, 0, frame.key});
    }
    track.entry = make_vp09_entry(state, read_vp9_features(state.codec_private));
    track.media_time = 0;
    track.timescale = k_timescale;
    track.width = state.width;
    track.height = state.height;
    track.is_video = true;
    return track;
}

Result<Track> read_webm_track(const std::filesystem::path& path, double fps) {
    TWK_TRY(FileSource file, FileSource::open(path));
    return read_webm_track(file, fps);
}

} // namespace twk::mux
