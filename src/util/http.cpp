/*
 * Runs HTTP requests over libcurl. A client owns one share handle, hands out easy handles tied to
 * it, and must outlive them. http_perform puts a Transfer on its stack and lends it to curl's
 * callbacks, which collect headers, pass on or store the body, and measure the pace until curl
 * returns. A callback ends a transfer by its return value, so flags in the Transfer tell a wanted
 * stop or a slow answer from a real failure. The header parsing at the end keeps no state.
 */
#include "util/http.hpp"

#include "util/paths.hpp"

#include <algorithm>
#include <strings.h>

namespace twk {

namespace {

struct GlobalInit {
    GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_global_init() {
    // A function-local static is built once even when several threads arrive together, so
    // curl_global_init runs a single time.
    static GlobalInit init;
}

} // namespace

PaceWatch::PaceWatch(ReceivePace pace, Clock::time_point start) : m_pace(pace) {
    // The mark at zero bytes makes the first window run from the start, before anything has
    // arrived.
    m_marks.emplace_back(start, 0);
}

// With 100 bytes per window and counts of 0 at 0 s, 60 at 10 s and 120 at 20 s, the mark at 0 s
// goes and the one at 10 s leads. With a 60 s window the transfer then fails at 70 s unless the
// count has reached 160.
bool PaceWatch::keeps_pace(Clock::time_point now, std::uint64_t received) {
    if (received > m_marks.back().second) {
        m_marks.emplace_back(now, received);
    }
    // Marks that far behind can no longer be the start of the last `bytes`.
    while (m_marks.front().second + m_pace.bytes <= received) {
        // For a pace of at least one byte, the newest mark, whose count equals `received`, does
        // not meet the condition, so the deque keeps a front.
        m_marks.pop_front();
    }
    // The front is when the count first came within `bytes` of `received`:
    // fewer than `bytes` arrived since then, so the window must not reach
    // past it.
    return now - m_marks.front().first < m_pace.window;
}

// Adds only the growth since the last call: after 300, a count of 800 adds 500. If the count then
// falls to 200, all 200 are added. The total therefore never falls, as keeps_pace requires.
std::uint64_t ReceivedBytes::update(CURL* easy, curl_off_t body_now) {
    long header_bytes = 0;
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_bytes);
    const std::uint64_t now = static_cast<std::uint64_t>(std::max<long>(header_bytes, 0)) +
                              static_cast<std::uint64_t>(std::max<curl_off_t>(body_now, 0));
    // A smaller count is a new answer counted from zero.
    m_total += now >= m_last ? now - m_last : now;
    m_last = now;
    return m_total;
}

// On an early error return the shared_ptr destroys the client, and its destructor frees whatever
// share handle was made.
Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientSettings settings) {
    ensure_global_init();
    std::shared_ptr<HttpClient> client(new HttpClient(settings));
    client->m_share = curl_share_init();
    if (client->m_share == nullptr) {
        return error("could not create the connection pool");
    }
    auto* share = client->m_share;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &HttpClient::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock);
    // curl keeps this bare pointer for the lock callbacks. The client is neither copied nor moved,
    // so the address holds for its whole life.
    curl_share_setopt(share, CURLSHOPT_USERDATA, client.get());
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (const CURLSHcode rc = curl_share_setopt(share, CURLSHOPT_SHARE, data);
            rc != CURLSHE_OK) {
            return error(curl_share_strerror(rc));
        }
    }
    // Read once here, so a later change of the variable does not affect this client.
    if (auto ca = env_var("SSL_CERT_FILE"); ca && !ca->empty()) {
        client->m_ca_file = *ca;
    }
    return client;
}

// Handles from new_easy must be cleaned up before this runs, because curl refuses to free a share
// that is still in use.
HttpClient::~HttpClient() {
    if (m_share != nullptr) {
        curl_share_cleanup(m_share);
    }
}

// curl names the kind of shared data, and each kind has its own mutex, so a DNS lookup does not
// wait for the connection pool.
void HttpClient::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HttpClient*>(self)->m_locks[data].lock();
}

void HttpClient::unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpClient*>(self)->m_locks[data].unlock();
}

CURL* HttpClient::new_easy() const {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        return nullptr;
    }
    curl_easy_setopt(easy, CURLOPT_SHARE, m_share);
    // Keeps curl from using signals for time-outs, which would be unsafe in a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 15L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 64L);
    // Any other scheme fails, whether it stands in the request's URL or in a redirect.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (!m_ca_file.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, m_ca_file.c_str());
    }
    return easy;
}

// Gives the first match when a header is repeated. Sizes are compared first, so that a mere prefix
// of a name does not match.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

namespace {

// Borrows the request, response and easy handle from http_perform, and is valid only while that
// call runs.
struct Transfer {
    const HttpRequest* request;
    HttpResponse* response;
    CURL* easy;
    PaceWatch read_stall;
    std::optional<PaceWatch> min_pace;
    ReceivedBytes received;
    bool headers_complete = false;
    bool started = false;
    bool too_slow = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line = header_line(data, length);
    if (is_status_line(line)) {
        // Drops the headers of a redirect or interim answer, so that only those of the last
        // response remain.
        t->response->headers.clear();
    } else if (auto field = split_header(line)) {
        t->response->headers.emplace_back(std::string(field->first), std::string(field->second));
    } else if (t->request->headers_only && is_end_of_headers(data, length) &&
               is_final_status(response_status(t->easy))) {
        // Returning 0 makes curl fail the transfer; this flag lets http_perform count that failure
        // as success.
        t->headers_complete = true;
        return 0;
    }
    return length;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view chunk(data, size * count);
    // curl does not hand over the body of a redirect it follows, so the first chunk belongs to the
    // final response.
    if (!t->started) {
        t->started = true;
        if (t->request->on_response) {
            long status = 0;
            curl_off_t length = -1;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            std::optional<std::uint64_t> announced;
            // curl gives -1 when no length was announced, while 0 is a real length. The length
            // counts bytes as sent, before any gzip decoding.
            if (length >= 0) {
                announced = static_cast<std::uint64_t>(length);
            }
            if (!t->request->on_response(status, announced)) {
                return 0;
            }
        }
    }
    // The status is not looked at here: the body of a 404 reaches on_body too, unless on_response
    // refused it.
    if (t->request->on_body) {
        return t->request->on_body(chunk) ? chunk.size() : 0;
    }
    t->response->body.append(chunk);
    return chunk.size();
}

// curl calls this at least once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = PaceWatch::Clock::now();
    const std::uint64_t received = t->received.update(t->easy, dlnow);
    if (!t->read_stall.keeps_pace(now, received) ||
        (t->min_pace && !t->min_pace->keeps_pace(now, received))) {
        // curl reports only an abort by callback, so the flag keeps the reason for http_perform.
        t->too_slow = true;
        return 1;
    }
    if (!t->request->on_progress) {
        return 0;
    }
    const bool go_on = t->request->on_progress(static_cast<std::uint64_t>(dlnow),
                                               static_cast<std::uint64_t>(dltotal));
    return go_on ? 0 : 1;
}

} // namespace

Result<HttpResponse> http_perform(const HttpClient& client, const HttpRequest& request) {
    CURL* easy = client.new_easy();
    if (easy == nullptr) {
        return error("could not create a request");
    }
    HttpResponse response;
    // Taken before curl connects, so connecting and sending the request count against both paces
    // as well.
    const auto start = PaceWatch::Clock::now();
    Transfer transfer{&request, &response, easy, PaceWatch(client.read_pace(), start)};
    if (request.min_pace) {
        transfer.min_pace.emplace(*request.min_pace, start);
    }
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) {
        headers = curl_slist_append(headers, h.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    if (!request.user_agent.empty()) {
        curl_easy_setopt(easy, CURLOPT_USERAGENT, request.user_agent.c_str());
    }
    if (headers != nullptr) {
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    }
    if (request.timeout.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    }
    if (!request.range.empty()) {
        curl_easy_setopt(easy, CURLOPT_RANGE, request.range.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    // Blocks until the transfer ends. The error buffer, header list and `transfer` are used by
    // pointer and must live until then.
    const CURLcode rc = curl_easy_perform(easy);
    // Must come before the cleanup, which frees the handle that holds the status.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    // Checked before `rc`, whose text would only speak of an aborted callback.
    if (transfer.too_slow) {
        return error(ErrorKind::network, k_too_slow);
    }
    // An HTTP error status is no failure here: a 404 comes back as a response, and the caller must
    // check its status.
    if (rc != CURLE_OK && !transfer.headers_complete) {
        std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
        return error(std::move(text));
    }
    return response;
}

} // namespace twk

namespace twk {

// The view points into curl's buffer, which is valid only during the callback.
std::string_view header_line(const char* data, std::size_t length) {
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return line;
}

bool is_status_line(std::string_view line) {
    return line.starts_with("HTTP/");
}

// Needs the raw line with its break still on: "\r\n" or "\n" matches, an empty input does not.
bool is_end_of_headers(const char* data, std::size_t length) {
    return length <= 2 && length > 0 && (data[0] == '\r' || data[0] == '\n');
}

// Splits at the first colon, so "Host: a:80" gives "Host" and "a:80". Both views point into
// `line`, and a line without a colon gives nothing.
std::optional<std::pair<std::string_view, std::string_view>> split_header(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    return std::pair{line.substr(0, colon), value};
}

// A header that is present but empty gives an empty string, not nullopt.
std::optional<std::string> header_value(std::string_view line, std::string_view name) {
    const auto field = split_header(line);
    if (!field || field->first.size() != name.size() ||
        ::strncasecmp(field->first.data(), name.data(), name.size()) != 0) {
        return std::nullopt;
    }
    return std::string(field->second);
}

// The whole range 300 to 399 is not final, 304 included; nor is 0, which curl gives before any
// status line.
bool is_final_status(long status) {
    return status >= 200 && (status < 300 || status >= 400);
}

long response_status(CURL* easy) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Taking 0 bytes of a chunk that holds some makes curl end with a write error, which the caller
// must expect.
std::size_t refuse_body(char*, std::size_t, std::size_t, void*) {
    return 0;
}

} // namespace twk
