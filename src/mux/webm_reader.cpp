#include "mux/webm_reader.hpp"

#include "mux/int128.hpp"
#include "util/try.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace twk::mux {

namespace {

constexpr std::size_t k_buffer_size = 64 * 1024;
constexpr std::size_t k_jump_read = 512;
constexpr std::uint64_t k_long_skip = 16 * 1024;
constexpr std::uint64_t k_max_value_bytes = 4096;
constexpr std::uint32_t k_timescale = 90000;

constexpr std::string_view k_no_video = "no video in the file";
constexpr std::string_view k_unsupported = "unsupported webm";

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
                return damaged(k_incomplete);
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
    // One sample per block, in file order; its duration is set at the end
    // from the block times beside it (timestamp-scale units).
    std::vector<Sample> frames;
    std::vector<std::uint64_t> frame_times;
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
        return damaged(k_unsupported);
    }
    // A frame of 4 GiB or more cannot be described by an MP4 sample size.
    if (size - 4 > UINT32_MAX) {
        return damaged(k_unsupported);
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
    state.frames.push_back({payload + 4, static_cast<std::uint32_t>(size - 4), 0, 0, key});
    state.frame_times.push_back(time);
    return {};
}

// How each value element is kept (only its first k_max_value_bytes are read).
template <auto Field> void store_number(WebmState& state, Bytes&& value) {
    using Number = std::remove_reference_t<decltype(state.*Field)>;
    state.*Field = static_cast<Number>(be_number(value));
}

template <auto Field> void store_last_byte(WebmState& state, Bytes&& value) {
    state.*Field = last_byte(value);
}

void store_scale(WebmState& state, Bytes&& value) {
    state.scale = std::max<std::uint64_t>(be_number(value), 1);
}

void store_codec_private(WebmState& state, Bytes&& value) {
    state.codec_private = std::move(value);
}

enum class Role {
    master,       // entered whatever its size: the walk goes on with its first child
    simple_block, // a frame that says whether it is a key frame
    block,        // a frame inside a BlockGroup
    value,        // read and stored
};

struct ElementRule {
    std::uint64_t id;
    Role role;
    void (*store)(WebmState&, Bytes&&) = nullptr;
};

// Every element the reader looks into, one row each, as libwebm declares a
// master element's children; any other element is skipped whole.
constexpr ElementRule k_elements[] = {
    {0x18538067, Role::master},                                    // Segment
    {0x1549A966, Role::master},                                    // Info
    {0x1654AE6B, Role::master},                                    // Tracks
    {0xAE, Role::master},                                          // TrackEntry
    {0xE0, Role::master},                                          // Video
    {0x55B0, Role::master},                                        // Colour
    {0x1F43B675, Role::master},                                    // Cluster
    {0xA0, Role::master},                                          // BlockGroup
    {0xA3, Role::simple_block},                                    // SimpleBlock
    {0xA1, Role::block},                                           // Block
    {0xB0, Role::value, store_number<&WebmState::width>},          // PixelWidth
    {0xBA, Role::value, store_number<&WebmState::height>},         // PixelHeight
    {0xE7, Role::value, store_number<&WebmState::cluster_time>},   // Timecode (of a Cluster)
    {0x2AD7B1, Role::value, store_scale},                          // TimecodeScale
    {0x55BB, Role::value, store_last_byte<&WebmState::primaries>}, // Primaries
    {0x55BA, Role::value, store_last_byte<&WebmState::transfer>},  // TransferCharacteristics
    {0x55B1, Role::value, store_last_byte<&WebmState::matrix>},    // MatrixCoefficients
    {0x55B9, Role::value, store_last_byte<&WebmState::range>},     // Range
    {0x63A2, Role::value, store_codec_private},                    // CodecPrivate
};

const ElementRule* find_rule(std::uint64_t id) {
    const auto* rule = std::find_if(std::begin(k_elements), std::end(k_elements),
                                    [id](const ElementRule& row) { return row.id == id; });
    return rule == std::end(k_elements) ? nullptr : rule;
}

// Reads a known element of `size` bytes other than a master.
Status read_element(BufferedReader& in, WebmState& state, const ElementRule& rule,
                    std::uint64_t size) {
    switch (rule.role) {
    case Role::simple_block:
    case Role::block:
        return read_block(in, state, size, rule.role == Role::simple_block);
    case Role::value: {
        Bytes value(static_cast<std::size_t>(std::min(size, k_max_value_bytes)));
        TWK_CHECK(in.read_exact(value));
        rule.store(state, std::move(value));
        return {};
    }
    case Role::master:
        break;
    }
    return {};
}

// Walks the element tree and gathers what the table asks for. A header that
// cannot be read (the end of the file, a read error, "bad ebml") ends the
// walk quietly with what was gathered.
Status walk_elements(BufferedReader& in, std::uint64_t length, WebmState& state) {
    while (in.position() < length) {
        auto id = read_ebml_vint(in, VintMode::Id);
        if (!id) {
            break;
        }
        auto size = read_ebml_vint(in, VintMode::Size);
        if (!size) {
            break;
        }
        const ElementRule* rule = find_rule(id->value);
        if (rule && rule->role == Role::master) {
            continue;
        }
        const std::uint64_t start = in.position();
        if (size->value == k_ebml_unknown_size || start > length || size->value > length - start) {
            return damaged(k_incomplete);
        }
        if (rule) {
            TWK_CHECK(read_element(in, state, *rule, size->value));
        }
        in.seek(start + size->value);
    }
    return {};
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

// Each frame lasts until the next one in file order starts (the frames are
// not sorted); the last one lasts one frame at `fps`.
void set_durations(WebmState& state, double fps) {
    const std::vector<std::uint64_t>& times = state.frame_times;
    for (std::size_t i = 0; i + 1 < times.size(); ++i) {
        const std::uint64_t own = webm_time_to_90k(times[i], state.scale);
        const std::uint64_t next = webm_time_to_90k(times[i + 1], state.scale);
        state.frames[i].duration = next >= own ? static_cast<std::uint32_t>(next - own) : 0;
    }
    state.frames.back().duration = last_frame_duration(fps);
}

} // namespace

Result<Vint> read_ebml_vint(ByteStream& in, VintMode mode) {
    TWK_TRY(const std::uint8_t first, in.read_byte());
    if (first == 0) {
        return damaged("bad ebml");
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
        return damaged(k_no_video);
    }
    BufferedReader in(source);
    WebmState state;
    TWK_CHECK(walk_elements(in, length, state));
    if (state.frames.empty() || state.width == 0) {
        return damaged(k_no_video);
    }

    Track track;
    set_durations(state, fps);
    track.entry = make_vp09_entry(state, read_vp9_features(state.codec_private));
    track.media_time = 0;
    track.timescale = k_timescale;
    track.width = state.width;
    track.height = state.height;
    track.is_video = true;
    track.samples = std::move(state.frames);
    return track;
}

Result<Track> read_webm_track(const std::filesystem::path& path, double fps) {
    TWK_TRY(FileSource file, FileSource::open(path));
    return read_webm_track(file, fps);
}

} // namespace twk::mux
