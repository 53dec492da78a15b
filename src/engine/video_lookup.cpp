/*
 * Runs the engine for one video id and turns the JSON it prints into a VideoInfo with one quality
 * per picture height. Control starts in look_up_video_with_cause, which repeats failed runs. Each
 * run's output goes through read_engine_output and read_engine_answer to choose_qualities. There
 * the audio track is settled first, because whether a silent picture can be offered depends on it;
 * then the candidates compete height by height. The helpers that read and rank formats keep no
 * state; a successful look-up ends up in the engine's cache.
 */
#include "engine/video_lookup.hpp"

#include "engine/engine.hpp"
#include "engine/engine_errors.hpp"
#include "engine/engine_runner.hpp"
#include "engine/json_fields.hpp"
#include "engine/link.hpp"
#include "engine/numeric.hpp"
#include "util/unicode.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <map>

namespace twk {

namespace {

using Clock = std::chrono::steady_clock;

// Each wait comes before its run, so the second run starts 2 s after the first one ends, and the
// third 6 s after the second.
constexpr std::array<std::chrono::seconds, 3> k_run_waits = {
    std::chrono::seconds(0), std::chrono::seconds(2), std::chrono::seconds(6)};

// A codec key names a codec unless it is missing, empty or "none".
bool codec_present(const Json& format, const char* key) {
    const std::string* codec = json_text(format, key);
    return codec && !codec->empty() && *codec != "none";
}

// Requires plain "https" as the protocol and a url. Only a has_drm that is a real boolean true
// rules a format out; a missing or non-boolean value does not.
bool usable(const Json& format) {
    const std::string* protocol = json_text(format, "protocol");
    const Json* drm = json_member(format, "has_drm");
    return protocol && *protocol == "https" && json_text(format, "url") &&
           !(drm && drm->is_boolean() && drm->get<bool>());
}

// The height a note such as "1080p60 HDR" names: leading digits, then "p".
std::optional<std::uint32_t> height_from_note(const Json& format) {
    const std::string* note = json_text(format, "format_note");
    if (!note) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < note->size() && (*note)[i] >= '0' && (*note)[i] <= '9'; ++i) {
        value = value * 10 + static_cast<std::uint64_t>((*note)[i] - '0');
        // Checked after every digit, so value is below 2^32 before each step and the
        // multiplication by ten cannot overflow 64 bits.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    // "1080p60" stops at index 4 on the "p" and gives 1080. "1080" and "medium" give nothing, and
    // height_label then turns to the dimensions.
    if (i == 0 || i >= note->size() || (*note)[i] != 'p') {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The note wins over the dimensions: a 1920x800 picture noted as "1080p" is listed under 1080, and
// under 800 only without such a note.
std::optional<std::uint32_t> height_label(const Json& format) {
    if (auto p = height_from_note(format)) {
        return p;
    }
    const auto width = json_unsigned_member(format, "width");
    const auto height = json_unsigned_member(format, "height");
    if (!width || !height) {
        return std::nullopt;
    }
    // The smaller side makes an upright video count like a lying one: 1080x1920 and 1920x1080 are
    // both 1080.
    const std::uint64_t smaller = std::min(*width, *height);
    if (smaller == 0) {
        return std::nullopt;
    }
    // Only a real zero says the format has no height; a dimension of 2^32
    // or more still names one, even when its low 32 bits are 0.
    return static_cast<std::uint32_t>(smaller);
}

// The steps of 10 work together with the deductions in candidate_of, so changing one number can
// reorder codecs there. A codec with no rank here is not offered at all.
std::optional<std::int32_t> codec_rank(const std::string& vcodec) {
    if (vcodec.starts_with("avc1")) {
        return 30;
    }
    if (vcodec.starts_with("av01")) {
        return 20;
    }
    if (vcodec.starts_with("vp9") || vcodec.starts_with("vp09")) {
        return 10;
    }
    return std::nullopt;
}

// Pairs compare left to right, so language preference decides first and bitrate only among equals.
// A missing preference counts as -1, a missing bitrate as 0.
std::optional<StreamFormat> choose_audio(const Json& formats) {
    const Json* best = nullptr;
    std::pair<std::int64_t, std::int64_t> best_key{};
    for (const Json& format : formats) {
        if (!usable(format) || !is_mp4a_audio(format)) {
            continue;
        }
        const std::int64_t language =
            json_signed_member(format, "language_preference").value_or(-1);
        // Scaling by 100 keeps two decimals of the bitrate in a whole number: 129.5 becomes 12950
        // and beats 129.25 at 12925.
        const std::int64_t score = saturating_i64(json_number(format, "tbr").value_or(0.0) * 100);
        const std::pair key{language, score};
        // On a tie the later format wins.
        if (!best || key >= best_key) {
            best = &format;
            best_key = key;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return read_format(*best);
}

// Looks at unusable formats too. If sound exists but choose_audio found none it can take, silent
// pictures are refused rather than offered without their sound, and only muxed MP4 remains.
bool has_sound_somewhere(const Json& formats) {
    for (const Json& format : formats) {
        if (codec_present(format, "acodec")) {
            return true;
        }
    }
    return false;
}

struct Ranked {
    std::int32_t rank;
    Quality quality;
};

// Strict at every step: on a full tie the existing entry stays, so the earlier format wins, unlike
// in choose_audio.
bool beats(const Ranked& candidate, const Ranked& existing) {
    if (candidate.rank != existing.rank) {
        return candidate.rank > existing.rank;
    }
    // Whole frame rates, so 59.94 counts as 59 and loses to 60.
    const auto fps = saturating_i64(candidate.quality.fps);
    const auto existing_fps = saturating_i64(existing.quality.fps);
    if (fps != existing_fps) {
        return fps > existing_fps;
    }
    return candidate.quality.video.size > existing.quality.video.size;
}

// The engine's standard output read as an answer; nothing when it is no
// usable answer.
std::optional<AnswerVerdict> read_engine_output(const std::string& bytes) {
    const std::optional<Json> answer = read_engine_json(bytes);
    if (!answer) {
        return std::nullopt;
    }
    AnswerVerdict verdict = read_engine_answer(*answer);
    if (!verdict.info && !verdict.live_message) {
        return std::nullopt;
    }
    return verdict;
}

} // namespace

StreamFormat read_format(const Json& format) {
    StreamFormat out;
    if (const std::string* id = json_text(format, "format_id")) {
        out.format_id = *id;
    }
    if (const std::string* url = json_text(format, "url")) {
        out.url = *url;
    }
    // The exact size is preferred to the estimate. Either may be off: StreamRun::begin_download
    // replaces it with the total the server reports.
    if (const auto size = json_unsigned_member(format, "filesize")) {
        out.size = *size;
    } else if (const auto approx = json_number(format, "filesize_approx")) {
        out.size = saturating_u64(*approx);
    }
    const std::string* ext = json_text(format, "ext");
    out.is_webm = ext && *ext == "webm";
    return out;
}

bool is_mp4a_audio(const Json& format) {
    if (codec_present(format, "vcodec")) {
        return false;
    }
    const std::string* acodec = json_text(format, "acodec");
    if (!acodec || !acodec->starts_with("mp4a")) {
        return false;
    }
    const std::string* id = json_text(format, "format_id");
    // A format without an id passes; one whose id contains "drc" does not.
    return !id || id->find("drc") == std::string::npos;
}

namespace {

// A silent picture needs the chosen audio, unless the video has no sound at
// all; a muxed picture carries its own sound, but only in MP4.
bool container_fits(const std::string& ext, bool muxed, bool has_audio, bool sound_somewhere) {
    if (ext == "mp4" && muxed) {
        return true;
    }
    return (ext == "mp4" || ext == "webm") && !muxed && (has_audio || !sound_somewhere);
}

// One format as a candidate for its height, with its rank; nothing when it
// cannot be offered.
std::optional<Ranked> candidate_of(const Json& format, const std::optional<StreamFormat>& audio,
                                   bool sound_somewhere) {
    if (!usable(format) || !codec_present(format, "vcodec")) {
        return std::nullopt;
    }
    const bool muxed = codec_present(format, "acodec");
    const std::string* ext = json_text(format, "ext");
    if (!ext || !container_fits(*ext, muxed, audio.has_value(), sound_somewhere)) {
        return std::nullopt;
    }
    const auto p = height_label(format);
    // The dereference relies on the codec_present check above, which is true only when "vcodec"
    // holds text.
    auto rank = codec_rank(*json_text(format, "vcodec"));
    if (!p || !rank) {
        return std::nullopt;
    }
    if (const std::string* range = json_text(format, "dynamic_range"); range && *range != "SDR") {
        *rank -= 15;
    }
    // The deduction puts every muxed format below every silent one of the same height. The best
    // muxed rank is 30 - 50 = -20, while the worst silent one, VP9 that is not SDR, is 10 - 15 =
    // -5.
    if (muxed) {
        *rank -= 50;
    }
    Ranked candidate{*rank, Quality{read_format(format), std::nullopt,
                                    json_number(format, "fps").value_or(30.0), *p}};
    if (!muxed && audio) {
        candidate.quality.audio = audio;
    }
    return candidate;
}

} // namespace

std::vector<Quality> choose_qualities(const Json& formats) {
    if (!formats.is_array()) {
        return {};
    }
    const std::optional<StreamFormat> audio = choose_audio(formats);
    const bool sound_somewhere = has_sound_somewhere(formats);
    std::map<std::uint32_t, Ranked> by_height;
    for (const Json& format : formats) {
        auto candidate = candidate_of(format, audio, sound_somewhere);
        if (!candidate) {
            continue;
        }
        const std::uint32_t p = candidate->quality.p;
        auto it = by_height.find(p);
        if (it == by_height.end()) {
            by_height.emplace(p, std::move(*candidate));
        } else if (beats(*candidate, it->second)) {
            it->second = std::move(*candidate);
        }
    }

    std::vector<Quality> qualities;
    qualities.reserve(by_height.size());
    // The map is sorted by rising height, so walking it backwards gives the highest-first order
    // that VideoInfo promises.
    for (auto it = by_height.rbegin(); it != by_height.rend(); ++it) {
        qualities.push_back(std::move(it->second.quality));
    }
    return qualities;
}

// Sets at most one of the two fields. With neither set the answer is unusable, which
// read_engine_output reports as no answer.
AnswerVerdict read_engine_answer(const Json& answer) {
    AnswerVerdict verdict;
    const std::string* id = json_text(answer, "id");
    if (!id) {
        return verdict;
    }
    // Comes before the formats, so a stream that is upcoming, running or just ended yields its
    // message even if formats are listed. Any other status falls through.
    if (const std::string* live = json_text(answer, "live_status")) {
        if (*live == "is_upcoming") {
            verdict.live_message = "This video hasn't started yet.";
        } else if (*live == "is_live") {
            verdict.live_message = "This is a live stream. It can be downloaded after it ends.";
        } else if (*live == "post_live") {
            verdict.live_message = "This live stream just ended. YouTube is still preparing the "
                                   "video, try again later.";
        }
        if (verdict.live_message) {
            return verdict;
        }
    }
    const Json* formats = json_member(answer, "formats");
    if (!formats) {
        return verdict;
    }
    std::vector<Quality> qualities = choose_qualities(*formats);
    // An empty choice counts as an unusable answer, which keeps the promise that
    // VideoInfo::qualities is never empty.
    if (qualities.empty()) {
        return verdict;
    }
    VideoInfo info;
    info.id = *id;
    const std::string* title = json_text(answer, "title");
    info.title = title ? *title : "Video";
    if (const std::string* channel = json_text(answer, "channel")) {
        info.channel = *channel;
    } else if (const std::string* uploader = json_text(answer, "uploader")) {
        info.channel = *uploader;
    }
    info.duration = json_number(answer, "duration").value_or(0.0);
    info.qualities = std::move(qualities);
    info.looked_up_at = Clock::now();
    verdict.info = std::move(info);
    return verdict;
}

VideoLookUp look_up_video_with_cause(Engine& engine, const std::string& id,
                                     const CancelFlag& cancel) {
    // Ids reach here from the page as well as from the link parser; one that
    // is not a video id never becomes part of the engine's address.
    if (!is_video_id(id)) {
        return {error(ErrorKind::engine, k_engine_default_error), true};
    }
    const std::vector<std::string> args = {"-J",
                                           "--no-playlist",
                                           "--no-warnings",
                                           "--no-check-formats",
                                           "--socket-timeout",
                                           "20",
                                           "--",
                                           site_origin() + "/watch?v=" + id};
    // Overwritten by each failed run, so the error returned at the end describes the latest one.
    EngineComplaint last;
    for (const auto wait : k_run_waits) {
        if (wait.count() > 0) {
            wait_unless_cancelled(cancel, wait);
        }
        // Checked before every run, the first included, so a look-up cancelled during a wait
        // starts no further run.
        if (is_cancelled(cancel)) {
            return {cancelled_error()};
        }
        auto run = run_engine(engine, args, cancel);
        // A failure of run_engine itself is returned at once, without another try; only runs whose
        // output gave no usable answer can repeat.
        if (!run) {
            return {std::move(run).take_error()};
        }
        if (auto verdict = read_engine_output(run->stdout_bytes)) {
            if (verdict->info) {
                // The cache is filled first because the return below moves the info out.
                engine.cache().put(*verdict->info);
                return {std::move(*verdict->info)};
            }
            // One of the two fields is set whenever read_engine_output returns a verdict, so the
            // message exists here. A live status is final: it is neither retried nor cached.
            return {error(ErrorKind::other, std::move(*verdict->live_message))};
        }
        last = read_complaint(to_valid_utf8(run->stderr_bytes));
        // Only passing troubles are worth another run.
        if (!last.passing) {
            break;
        }
    }
    // Reached after a complaint that is not passing, or after the third run has failed too.
    return {error(ErrorKind::engine, std::move(last.message)), !last.cause_known};
}

} // namespace twk
