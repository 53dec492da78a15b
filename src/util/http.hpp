#pragma once

#include "util/clock.hpp"
#include "util/result.hpp"

#include <chrono>
#include <curl/curl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace twk {

// The one HTTP client of the program. Every request made through it shares
// one connection pool, DNS cache and TLS session cache (a libcurl share
// handle), and gets the agreed defaults: connect 15 s, a read stall of 60 s,
// at most 10 redirects, gzip decoding, the system CA bundle or the file that
// SSL_CERT_FILE names. No user agent or total time-out of its own: each
// request sets those.
class HttpClient {
public:
    static Result<std::shared_ptr<HttpClient>> create();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // A new easy handle with the client's defaults; the caller owns it.
    CURL* new_easy() const;

private:
    HttpClient() = default;
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock(CURL*, curl_lock_data data, void* self);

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
};

struct HttpResponse {
    long status = 0;
    // Headers of the final response (after redirects).
    HttpHeaders headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

// Performs one request on the calling thread. The error is curl's text.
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
