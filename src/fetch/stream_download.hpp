#pragma once

#include "fetch/stream_format.hpp"
#include "fetch/transfer_loop.hpp"
#include "util/http.hpp"
#include "util/result.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace twk {

inline constexpr std::uint64_t k_part_size = 2 * 1024 * 1024;
inline constexpr std::uint64_t k_max_part_requests = 32;

// The media hosts answer a browser differently from an unknown client.
inline constexpr const char* k_browser_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/142.0.0.0 Safari/537.36";

// One stream of a job. The job and the downloader share it for the job's
// whole life: the downloader learns the real size and records finished
// parts, a link refresh swaps the URL, and a second download pass fetches
// only what is missing.
class StreamDownload {
public:
    StreamDownload(std::filesystem::path temp_path, StreamFormat format);
    // Only while nobody else holds the record (before its download starts).
    StreamDownload(StreamDownload&& other) noexcept;
    StreamDownload& operator=(StreamDownload&&) = delete;

    const std::filesystem::path& temp_path() const { return m_temp_path; }

    StreamFormat format() const;
    void set_size(std::uint64_t size);
    // Replaces the URL when `fresh` is the same format; false otherwise.
    bool refresh_url(const StreamFormat& fresh);

    std::set<std::uint64_t> done_parts() const;
    std::size_t done_part_count() const;
    void mark_done(std::uint64_t offset);

private:
    std::filesystem::path m_temp_path;
    mutable std::shared_mutex m_format_lock;
    StreamFormat m_format;
    mutable std::mutex m_done_lock;
    std::set<std::uint64_t> m_done_parts;
};

// ".twk-PID-JOB" + ending in the save folder.
std::filesystem::path job_temp_path(const std::filesystem::path& folder, std::uint64_t job_id,
                                    std::string_view ending);

StreamDownload make_video_stream(const std::filesystem::path& folder, std::uint64_t job_id,
                                 const StreamFormat& format);
StreamDownload make_audio_stream(const std::filesystem::path& folder, std::uint64_t job_id,
                                 const StreamFormat& format);

// The start offsets of the 2 MiB parts below a total that are not done, in
// ascending order. They are walked, never listed, so that an absurd total
// announced by a server costs no memory.
class MissingParts {
public:
    MissingParts() = default;
    MissingParts(std::set<std::uint64_t> done, std::uint64_t total)
        : m_done(std::move(done)), m_total(total), m_next(0) {}

    std::optional<std::uint64_t> next();
    bool exhausted() const { return !m_next.has_value(); }

private:
    std::set<std::uint64_t> m_done;
    std::uint64_t m_total = 0;
    std::optional<std::uint64_t> m_next;
};

// The total size that a "content-range" value announces: the text after the
// last "/", an optional "+" and decimal digits, not 0. Nothing otherwise.
std::optional<std::uint64_t> content_range_total(std::string_view value);

// The job's byte counters, which the progress ticker reads at any moment.
struct ByteCounters {
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> expected{0};
};

// The waits of the downloader; the defaults are the product's.
struct DownloadTimings {
    std::vector<std::chrono::milliseconds> probe_waits{
        std::chrono::milliseconds(0), std::chrono::seconds(1), std::chrono::seconds(3)};
    std::chrono::milliseconds chunk_deadline{std::chrono::seconds(20)};
    std::chrono::milliseconds retry_base{250};
};

// One download_stream call, driven by a TransferLoop that may drive other
// streams at the same time. Destroying it abandons it: its requests are
// dropped and its file closed; finished parts stay recorded and on disk.
class StreamRun {
public:
    StreamRun(TransferLoop& loop, StreamDownload& stream, ByteCounters& counters,
              std::uint64_t connections, DownloadTimings timings = {});
    ~StreamRun();
    StreamRun(const StreamRun&) = delete;
    StreamRun& operator=(const StreamRun&) = delete;

    void start();
    bool finished() const { return m_result.has_value(); }
    // Success, or the kind expired, network or disk (download_errors.hpp).
    const Status& result() const { return *m_result; }

    struct Part;
    struct Probe;

private:
    friend struct PartCallbacks;

    void probe_attempt(std::size_t attempt);
    void probe_done(std::size_t attempt, CURL* easy, CURLcode code);
    void begin_download(std::uint64_t total);
    void start_next_parts();
    void part_attempt(Part& part);
    void part_done(Part& part, CURL* easy, CURLcode code);
    void part_attempt_failed(Part& part);
    void arm_deadline(Part& part);
    void check_deadline(std::uint64_t first, std::uint64_t attempt);
    void part_succeeded(Part& part);
    // Positional writes until all is written; the disk error otherwise.
    std::optional<Error> write_at(std::uint64_t offset, const char* data, std::uint64_t length);
    void finish(Status result);
    void later(std::chrono::milliseconds delay, std::function<void()> fn);

    TransferLoop& m_loop;
    StreamDownload& m_stream;
    ByteCounters& m_counters;
    std::uint64_t m_slots;
    DownloadTimings m_timings;
    std::string m_url;
    std::uint64_t m_total = 0;
    int m_fd = -1;
    MissingParts m_missing;
    // Running parts by their first byte.
    std::map<std::uint64_t, std::unique_ptr<Part>> m_parts;
    std::unique_ptr<Probe> m_probe;
    std::optional<Status> m_result;
    // Timers hold a weak copy, so those of an abandoned run do nothing.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

// Downloads the whole stream into its temporary file with at most
// min(connections, 32) part requests in flight (1 when connections is 0).
// The error is expired, network or disk (download_errors.hpp).
Status download_stream(const HttpClient& client, StreamDownload& stream, ByteCounters& counters,
                       std::uint64_t connections, DownloadTimings timings = {});

} // namespace twk
