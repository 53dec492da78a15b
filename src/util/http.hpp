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

} // namespace twk
