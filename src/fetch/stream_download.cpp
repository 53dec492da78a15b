#include "fetch/stream_download.hpp"

#include "fetch/download_errors.hpp"
#include "util/cancel.hpp"
#include "util/decimal.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace twk {

StreamDownload::StreamDownload(std::filesystem::path temp_path, StreamFormat format)
    : m_temp_path(std::move(temp_path)), m_format(std::move(format)) {}

StreamDownload::StreamDownload(StreamDownload&& other) noexcept
    : m_temp_path(std::move(other.m_temp_path)), m_format(std::move(other.m_format)),
      m_done_parts(std::move(other.m_done_parts)) {}

StreamFormat StreamDownload::format() const {
    std::shared_lock lock(m_format_lock);
    return m_format;
}

void StreamDownload::set_size(std::uint64_t size) {
    std::unique_lock lock(m_format_lock);
    m_format.size = size;
}

bool StreamDownload::refresh_url(const StreamFormat& fresh) {
    std::unique_lock lock(m_format_lock);
    if (m_format.format_id != fresh.format_id) {
        return false;
    }
    m_format.url = fresh.url;
    return true;
}

std::set<std::uint64_t> StreamDownload::done_parts() const {
    std::lock_guard lock(m_done_lock);
    return m_done_parts;
}

std::size_t StreamDownload::done_part_count() const {
    std::lock_guard lock(m_done_lock);
    return m_done_parts.size();
}

void StreamDownload::mark_done(std::uint64_t offset) {
    std::lock_guard lock(m_done_lock);
    m_done_parts.insert(offset);
}

std::filesystem::path job_temp_path(const std::filesystem::path& folder, std::uint64_t job_id,
                                    std::string_view ending) {
    return folder / (".twk-" + std::to_string(::getpid()) + "-" + std::to_string(job_id) +
                     std::string(ending));
}

StreamDownload make_video_stream(const std::filesystem::path& folder, std::uint64_t job_id,
                                 const StreamFormat& format) {
    return StreamDownload(job_temp_path(folder, job_id, ".video"), format);
}

StreamDownload make_audio_stream(const std::filesystem::path& folder, std::uint64_t job_id,
                                 const StreamFormat& format) {
    return StreamDownload(job_temp_path(folder, job_id, ".audio"), format);
}

std::optional<std::uint64_t> MissingParts::next() {
    while (m_next && *m_next < m_total) {
        const std::uint64_t offset = *m_next;
        if (m_total - offset <= k_part_size) {
            m_next.reset();
        } else {
            m_next = offset + k_part_size;
        }
        if (!m_done.contains(offset)) {
            return offset;
        }
    }
    m_next.reset();
    return std::nullopt;
}

std::optional<std::uint64_t> content_range_total(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 || c > 0x7E) && c != '\t') {
            return std::nullopt;
        }
    }
    if (const auto slash = value.rfind('/'); slash != std::string_view::npos) {
        value.remove_prefix(slash + 1);
    }
    if (!value.empty() && value.front() == '+') {
        value.remove_prefix(1);
    }
    const auto total = parse_digits<std::uint64_t>(value);
    if (!total || *total == 0) {
        return std::nullopt;
    }
    return total;
}

namespace {

constexpr long k_status_partial = 206;

bool is_expired_status(long status) {
    return status == 403 || status == 410;
}

// The first byte of a "bytes FIRST-LAST/TOTAL" value; nothing when the value
// has another form.
std::optional<std::uint64_t> content_range_first(std::string_view value) {
    constexpr std::string_view unit = "bytes ";
    if (value.substr(0, unit.size()) != unit) {
        return std::nullopt;
    }
    value.remove_prefix(unit.size());
    const auto dash = value.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    return parse_digits<std::uint64_t>(value.substr(0, dash));
}

void set_request(CURL* easy, const std::string& url, const std::string& range) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, k_browser_user_agent);
    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
}

} // namespace

struct StreamRun::Probe {
    CURL* easy = nullptr;
    // The "content-range" of the latest response; redirects start afresh.
    std::optional<std::string> content_range;
};

struct StreamRun::Part {
    StreamRun* run = nullptr;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t pos = 0;
    std::uint64_t attempt_start = 0;
    // Attempts in a row that fetched nothing.
    unsigned count = 0;
    bool expired = false;
    // Tells a deadline timer whether its attempt is still the current one.
    std::uint64_t attempt = 0;
    CURL* easy = nullptr;
    // The body bytes of the current answer, kept or not.
    std::uint64_t body_bytes = 0;
    std::optional<Error> write_error;
    // The answer says it holds other bytes than the ones asked for.
    bool wrong_range = false;
    bool deadline_armed = false;
    TransferLoop::Clock::time_point last_activity;
};

namespace {

// Whether the current answer has given its whole announced body, so that
// curl ends it by itself and keeps the connection.
bool body_complete(const StreamRun::Part& part) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(part.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK) {
        return false;
    }
    return announced >= 0 && part.body_bytes >= static_cast<std::uint64_t>(announced);
}

std::size_t on_probe_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* probe = static_cast<StreamRun::Probe*>(user);
    const std::size_t length = size * count;
    const std::string_view line = header_line(data, length);
    if (is_status_line(line)) {
        probe->content_range.reset();
    } else if (auto value = header_value(line, "content-range")) {
        probe->content_range = std::move(value);
    }
    // The headers tell all; a body that is slow to come must not hold the
    // probe (a stalled 403 would otherwise read as a network failure).
    if (is_end_of_headers(data, length) && is_final_status(response_status(probe->easy))) {
        return 0;
    }
    return length;
}

} // namespace

// curl's callbacks for a part; they reach it through the user data.
struct PartCallbacks {
    static std::size_t header(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t body(char* data, std::size_t size, std::size_t count, void* user);
};

StreamRun::StreamRun(TransferLoop& loop, StreamDownload& stream, ByteCounters& counters,
                     std::uint64_t connections, DownloadTimings timings)
    : m_loop(loop), m_stream(stream), m_counters(counters),
      m_slots(connections == 0 ? 1 : std::min(connections, k_max_part_requests)),
      m_timings(std::move(timings)) {}

StreamRun::~StreamRun() {
    if (!m_result) {
        finish(cancelled_error());
    }
}

void StreamRun::later(std::chrono::milliseconds delay, std::function<void()> fn) {
    m_loop.after(delay, [alive = std::weak_ptr<int>(m_alive), fn = std::move(fn)] {
        if (alive.lock()) {
            fn();
        }
    });
}

void StreamRun::finish(Status result) {
    if (m_probe && m_probe->easy != nullptr) {
        m_loop.drop(m_probe->easy);
    }
    m_probe.reset();
    for (auto& [first, part] : m_parts) {
        if (part->easy != nullptr) {
            m_loop.drop(part->easy);
        }
    }
    m_parts.clear();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_alive = std::make_shared<int>(0);
    m_result = std::move(result);
}

void StreamRun::start() {
    const StreamFormat format = m_stream.format();
    m_url = format.url;
    m_total = format.size;
    m_probe = std::make_unique<Probe>();
    probe_attempt(0);
}

void StreamRun::probe_attempt(std::size_t attempt) {
    later(m_timings.probe_waits[attempt], [this, attempt] {
        CURL* easy = m_loop.acquire();
        if (easy == nullptr) {
            finish(network_error());
            return;
        }
        m_probe->easy = easy;
        m_probe->content_range.reset();
        set_request(easy, m_url, "0-0");
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_probe_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, m_probe.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &refuse_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
        m_loop.start(
            easy, [this, attempt](CURL* done, CURLcode code) { probe_done(attempt, done, code); });
    });
}

void StreamRun::probe_done(std::size_t attempt, CURL* easy, CURLcode code) {
    m_probe->easy = nullptr;
    // A refused body still means that a whole response arrived.
    const bool answered = code == CURLE_OK || code == CURLE_WRITE_ERROR;
    const long status = answered ? response_status(easy) : 0;
    if (is_expired_status(status)) {
        finish(expired_error());
        return;
    }
    if (status != 0 && m_probe->content_range) {
        if (auto total = content_range_total(*m_probe->content_range)) {
            m_probe.reset();
            begin_download(*total);
            return;
        }
    }
    // An attempt is one request as this code sends it. curl sends it once
    // more by itself when a pooled connection turns out to be closed; that
    // re-send is part of the same attempt and counts for nothing here.
    if (attempt + 1 >= m_timings.probe_waits.size()) {
        finish(network_error());
        return;
    }
    probe_attempt(attempt + 1);
}

void StreamRun::begin_download(std::uint64_t total) {
    if (total != m_total) {
        // Modulo 2^64 on purpose: a smaller total moves the count down.
        m_counters.expected.fetch_add(total - m_total);
        m_stream.set_size(total);
    }
    m_total = total;
    m_fd = ::open(m_stream.temp_path().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0 || ::ftruncate(m_fd, static_cast<off_t>(total)) != 0) {
        finish(disk_error_from_errno(errno));
        return;
    }
    m_missing = MissingParts(m_stream.done_parts(), total);
    start_next_parts();
}

void StreamRun::start_next_parts() {
    while (m_parts.size() < m_slots) {
        const auto first = m_missing.next();
        if (!first) {
            break;
        }
        auto part = std::make_unique<Part>();
        part->run = this;
        part->first = *first;
        part->last = std::min(part->first + k_part_size - 1, m_total - 1);
        part->pos = part->first;
        Part& ref = *part;
        m_parts.emplace(ref.first, std::move(part));
        part_attempt(ref);
        if (m_result) {
            return;
        }
    }
    if (m_parts.empty() && m_missing.exhausted()) {
        finish({});
    }
}

void StreamRun::part_attempt(Part& part) {
    part.attempt_start = part.pos;
    part.expired = false;
    part.write_error.reset();
    part.deadline_armed = false;
    part.body_bytes = 0;
    ++part.attempt;
    CURL* easy = m_loop.acquire();
    if (easy == nullptr) {
        finish(network_error());
        return;
    }
    part.easy = easy;
    set_request(easy, m_url, std::to_string(part.pos) + "-" + std::to_string(part.last));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &PartCallbacks::header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &part);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &PartCallbacks::body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &part);
    m_loop.start(easy, [this, &part](CURL* done, CURLcode code) { part_done(part, done, code); });
}

std::size_t PartCallbacks::header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* part = static_cast<StreamRun::Part*>(user);
    const std::size_t length = size * count;
    const std::string_view line = header_line(data, length);
    if (is_status_line(line)) {
        part->wrong_range = false;
        part->body_bytes = 0;
    } else if (auto value = header_value(line, "content-range")) {
        // Bytes placed at the wrong offset would corrupt the file silently.
        const auto start = content_range_first(*value);
        part->wrong_range = start && *start != part->pos;
    }
    if (!is_end_of_headers(data, length)) {
        return length;
    }
    const long status = response_status(part->easy);
    if (is_final_status(status) && (status != k_status_partial || part->wrong_range)) {
        // Dropped at its headers: a refusal whose body is slow to come still
        // counts at once, with its status.
        return 0;
    }
    // The first chunk is due within the deadline from now.
    part->run->arm_deadline(*part);
    return length;
}

std::size_t PartCallbacks::body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* part = static_cast<StreamRun::Part*>(user);
    const std::size_t length = size * count;
    if (response_status(part->easy) != k_status_partial || part->pos > part->last ||
        part->wrong_range) {
        return CURL_WRITEFUNC_ERROR;
    }
    part->body_bytes += length;
    const std::uint64_t take = std::min<std::uint64_t>(length, part->last - part->pos + 1);
    if (auto failed = part->run->write_at(part->pos, data, take)) {
        part->write_error = std::move(failed);
        return CURL_WRITEFUNC_ERROR;
    }
    part->pos += take;
    part->run->m_counters.received.fetch_add(take, std::memory_order_relaxed);
    part->last_activity = TransferLoop::Clock::now();
    // A body that runs past the part is cut here. So is one that has given
    // the part's last byte and may still go on: the rest would only be
    // dropped, and a server that pauses after the part must not hold it.
    if (take != length || (part->pos > part->last && !body_complete(*part))) {
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

std::optional<Error> StreamRun::write_at(std::uint64_t offset, const char* data,
                                         std::uint64_t length) {
    std::uint64_t written = 0;
    while (written < length) {
        const ssize_t n =
            ::pwrite(m_fd, data + written, length - written, static_cast<off_t>(offset + written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return disk_error_from_errno(errno);
        }
        written += static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

void StreamRun::arm_deadline(Part& part) {
    part.last_activity = TransferLoop::Clock::now();
    if (part.deadline_armed) {
        return;
    }
    part.deadline_armed = true;
    later(m_timings.chunk_deadline,
          [this, first = part.first, attempt = part.attempt] { check_deadline(first, attempt); });
}

void StreamRun::check_deadline(std::uint64_t first, std::uint64_t attempt) {
    // The part or its attempt may have ended meanwhile.
    const auto it = m_parts.find(first);
    if (it == m_parts.end() || it->second->attempt != attempt || it->second->easy == nullptr) {
        return;
    }
    Part& part = *it->second;
    const auto due = part.last_activity + m_timings.chunk_deadline;
    const auto now = TransferLoop::Clock::now();
    if (now < due) {
        later(std::chrono::ceil<std::chrono::milliseconds>(due - now),
              [this, first, attempt] { check_deadline(first, attempt); });
        return;
    }
    m_loop.drop(part.easy);
    part.easy = nullptr;
    // A response that sent the whole part and then stalled still did its job.
    if (part.pos > part.last) {
        part_succeeded(part);
        return;
    }
    part_attempt_failed(part);
}

void StreamRun::part_succeeded(Part& part) {
    m_stream.mark_done(part.first);
    m_parts.erase(part.first);
    start_next_parts();
}

void StreamRun::part_done(Part& part, CURL* easy, CURLcode) {
    part.easy = nullptr;
    if (part.write_error) {
        finish(std::move(*part.write_error));
        return;
    }
    if (part.pos > part.last) {
        part_succeeded(part);
        return;
    }
    part.expired = is_expired_status(response_status(easy));
    part_attempt_failed(part);
}

void StreamRun::part_attempt_failed(Part& part) {
    // Counted per attempt as sent from here: a request that curl sends once
    // more by itself, because a pooled connection turned out to be closed,
    // is still the same attempt.
    if (part.pos > part.attempt_start) {
        part.count = 0;
    } else {
        ++part.count;
        if (part.count >= 3 && part.expired) {
            finish(expired_error());
            return;
        }
        if (part.count >= 10) {
            finish(network_error());
            return;
        }
    }
    const auto wait = m_timings.retry_base * (1u << std::min(part.count, 4u));
    later(wait, [this, &part] { part_attempt(part); });
}

Status download_stream(const HttpClient& client, StreamDownload& stream, ByteCounters& counters,
                       std::uint64_t connections, DownloadTimings timings) {
    TransferLoop loop(client);
    StreamRun run(loop, stream, counters, connections, std::move(timings));
    run.start();
    loop.run([&] { return run.finished(); });
    return run.result();
}

} // namespace twk
