#pragma once

#include "engine/video_info.hpp"
#include "fetch/stream_download.hpp"
#include "platform/shell.hpp"
#include "util/cancel.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace twk {

inline constexpr auto k_progress_period = std::chrono::milliseconds(250);
inline constexpr int k_max_refreshes = 3;

// The first quality not above `p` (qualities come highest first), else the
// lowest; nothing only for an empty list.
std::optional<Quality> pick_quality(const std::vector<Quality>& qualities, std::uint32_t p);

// Runs a step that abandons itself once the flag it is given rises (woken by
// it, or looking at it every 120 ms where nothing can wake it), and turns a
// step that failed once the flag rose into the cancelled error.
template <typename T, typename Step>
Result<T> until_cancelled(Step&& step, const CancelFlag& cancel) {
    Result<T> result = step(cancel);
    if (!result.ok() && is_cancelled(cancel)) {
        return cancelled_error();
    }
    return result;
}

// How the job's connections are split: one stream takes them all; with two,
// the video takes three quarters and the audio one quarter. Never 0.
std::vector<std::uint64_t> connection_shares(std::size_t streams, std::uint64_t connections);

// The progress ticker's arithmetic: a smoothed speed and the time left.
class ProgressTicker {
public:
    using Clock = std::chrono::steady_clock;

    struct Sample {
        std::uint64_t got = 0;
        std::uint64_t total = 0;
        double speed = 0.0;
        double eta = 0.0;
    };

    explicit ProgressTicker(Clock::time_point start) : m_last_time(start) {}

    Sample tick(Clock::time_point now, std::uint64_t got, std::uint64_t total);

private:
    Clock::time_point m_last_time;
    std::uint64_t m_last_got = 0;
    double m_speed = 0.0;
};

// The progress event of a job.
Json progress_event(std::uint64_t job_id, const ProgressTicker::Sample& sample);

class Engine;

// What the job lends to its download step.
struct DownloadStepInputs {
    ShellHandle shell;
    // For the look-up of a link refresh.
    Engine* engine = nullptr;
    std::uint64_t job_id = 0;
    std::string video_id;
    std::uint32_t p = 0;
    const HttpClient* client = nullptr;
    // Video first, audio second when there is one.
    std::vector<StreamDownload>* streams = nullptr;
    std::uint64_t connections = 1;
    ByteCounters* counters = nullptr;
    CancelFlag cancel;
};

// Downloads every stream at once in one network loop, sends a progress
// event every 250 ms, refreshes expired links up to three times, and stops
// as soon as the job is cancelled. The error is the first stream's, a
// refresh's, or the cancelled one.
Status download_all_streams(const DownloadStepInputs& in);

} // namespace twk
