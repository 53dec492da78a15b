#pragma once

#include "util/clock.hpp"
#include "util/result.hpp"

#include <chrono>
#include <curl/curl.h>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace twk {

// The least a transfer must receive: `bytes` within every `window` of its
// life, headers included. A byte a minute keeps a transfer alive that a
// host drips on purpose; a floor of some bytes a minute ends it.
struct ReceivePace {
    std::uint64_t bytes = 1;
    std::chrono::milliseconds window{60000};
};

// Whether one transfer keeps a pace, from the count of bytes it has received
// so far. Holds at most `bytes` marks, whatever the transfer's length.
class PaceWatch {
public:
    using Clock = std::chrono::steady_clock;

    PaceWatch(ReceivePace pace, Clock::time_point start);

    // `received` never falls. False once fewer than the pace's bytes
    // arrived within the last window.
    bool keeps_pace(Clock::time_point now, std::uint64_t received);

private:
    ReceivePace m_pace;
    // When the count first reached each value still within `bytes` of the
    // latest one, oldest first.
    std::deque<std::pair<Clock::time_point, std::uint64_t>> m_marks;
};

// The bytes a transfer has received, headers included, from curl's progress
// callback: curl counts the body of each redirect afresh.
class ReceivedBytes {
public:
    std::uint64_t update(CURL* easy, curl_off_t body_now);

private:
    std::uint64_t m_total = 0;
    std::uint64_t m_last = 0;
};

struct HttpClientSettings {
    // A request fails when no byte of its answer arrives for this long.
    std::chrono::milliseconds read_stall = std::chrono::seconds(60);
};

// The one HTTP client of the program. Every request made through it shares
// one connection pool, DNS cache and TLS session cache (a libcurl share
// handle), and gets the agreed defaults: connect 15 s, at most 10 redirects,
// gzip decoding, the system CA bundle or the file that SSL_CERT_FILE names;
// and a request fails when no byte arrives for 60 s, which its driver
// (http_perform, the transfer loop) watches with read_pace(). No user agent
// or total time-out of its own: each request sets those.
class HttpClient {
public:
    static Result<std::shared_ptr<HttpClient>> create(HttpClientSettings settings = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // A new easy handle with the client's defaults; the caller owns it.
    CURL* new_easy() const;

    // The read stall as a pace: one byte within the stall time.
    ReceivePace read_pace() const { return {1, m_settings.read_stall}; }

private:
    explicit HttpClient(HttpClientSettings settings) : m_settings(settings) {}
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock(CURL*, curl_lock_data data, void* self);

    const HttpClientSettings m_settings;
    CURLSH* m_share = nullptr;
    std::string m_ca_file;
    std::mutex m_locks[CURL_LOCK_DATA_LAST];
};

struct HttpRequest {
    std::string url;
    std::string user_agent;
    std::vector<std::string> headers;
    // 0: no total time-out.
    std::chrono::milliseconds timeout{0};
    // Byte range "first-last" as sent in the Range header; empty for none.
    std::string range;
    // Stop once the final answer's headers are in: its body, which may be
    // slow or break off, is not read, and the answer counts as received.
    bool headers_only = false;
    // Receives the body; return false to abandon the transfer. When unset
    // the body is collected into HttpResponse::body.
    std::function<bool(std::string_view)> on_body;
    // Called once with the final response's status and its announced body
    // length (its Content-Length; nothing when it gave none) just before the
    // first body byte; return false to abandon the transfer.
    std::function<bool(long status, std::optional<std::uint64_t> length)> on_response;
    // Called often during the transfer with bytes received so far and the
    // announced total (0 when unknown); return false to abandon.
    std::function<bool(std::uint64_t now, std::uint64_t total)> on_progress;
    // A pace the answer must keep besides the client's read stall.
    std::optional<ReceivePace> min_pace;
};

struct HttpResponse {
    long status = 0;
    // Headers of the final response (after redirects).
    HttpHeaders headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

// The error of a request whose answer broke the client's read stall or the
// request's own pace.
inline constexpr const char* k_too_slow = "the answer came too slowly";

// Performs one request on the calling thread. The error is curl's text or
// k_too_slow.
Result<HttpResponse> http_perform(const HttpClient& client, const HttpRequest& request);

// Helpers for curl header callbacks, shared by every request the program makes.

// One header line as curl hands it over, without its line break.
std::string_view header_line(const char* data, std::size_t length);

// A status line starts a new response (a redirect or an interim answer).
bool is_status_line(std::string_view line);

// The blank line after the last header.
bool is_end_of_headers(const char* data, std::size_t length);

// The name and the value (blanks around it trimmed) of a "name: value" line.
std::optional<std::pair<std::string_view, std::string_view>> split_header(std::string_view line);

// The value of `line` when it is the header `name` (any case).
std::optional<std::string> header_value(std::string_view line, std::string_view name);

// Not an interim answer nor a redirect that curl follows: no other response comes.
bool is_final_status(long status);

long response_status(CURL* easy);

// A write callback for requests that want only the headers.
std::size_t refuse_body(char* data, std::size_t size, std::size_t count, void* user);

} // namespace twk
