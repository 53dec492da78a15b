#pragma once

#include "support/https_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace twk::test {

// A media host on 127.0.0.1 over HTTPS whose misbehaviour each test chooses:
// it serves byte ranges (or ignores them), answers chosen requests with an
// error status, drops or stalls a response after some bytes, throttles each
// connection, or announces a total that differs from the real size.
class MediaServer {
public:
    // One request as the server saw it.
    struct Request {
        std::string path;
        // The "range" header as sent; empty when there was none.
        std::string range;
        std::uint64_t first = 0;
        std::optional<std::uint64_t> last;
        std::string user_agent;
        // 1 for the first request of this path, and so on.
        std::size_t number = 0;
        // 1 for the first request whose range starts in this 2 MiB part of
        // the path (the probe, "0-0", counts for part 0 separately).
        std::size_t attempt = 0;
        bool is_probe() const { return range == "bytes=0-0"; }
    };

    // What to do with one request; the default serves it properly.
    struct Fault {
        // Answer this status with a short body instead of the data; with
        // `stall_after` 0 the body never comes (the connection ends after
        // `stall_for`).
        int status = 0;
        // End the connection after this many body bytes.
        std::optional<std::uint64_t> drop_after;
        // Stop sending after this many body bytes for `stall_for`, then end
        // the connection.
        std::optional<std::uint64_t> stall_after;
        std::chrono::milliseconds stall_for{0};
        // Answer 200 with the whole file, whatever the range.
        bool ignore_range = false;
        // Send this many bytes past the end of the asked range.
        std::uint64_t overrun = 0;
        // Answer 206 with the range that starts this many bytes later.
        std::uint64_t shift = 0;
        // Announce a body (its Content-Length) this many bytes longer than
        // the range; with `stall_after` at the range's length the answer
        // then pauses as if more were to come.
        std::uint64_t announce_extra = 0;
    };
    using Script = std::function<Fault(const Request&)>;

    struct File {
        std::shared_ptr<const std::string> body;
        bool honour_ranges = true;
        // The total that "content-range" announces; the real size when unset.
        std::optional<std::string> announced_total;
        // Every byte per connection and second; 0 for no limit.
        std::uint64_t throttle = 0;
        Script script;
        // Sent with every answer (a "date" header, say).
        std::vector<std::pair<std::string, std::string>> headers;
    };

    MediaServer()
        : m_server(std::make_unique<httplib::SSLServer>(
              TestCertificate::instance().cert_file().c_str(),
              TestCertificate::instance().key_file().c_str())) {
        m_server->new_task_queue = [] { return new httplib::ThreadPool(96); };
        remember_listen_socket(*m_server, m_listen_socket);
        m_server->set_keep_alive_max_count(100000);
        m_server->set_keep_alive_timeout(30);
        m_server->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            handle(req, res);
        });
    }

    ~MediaServer() { stop(); }

    void serve(const std::string& path, File file) {
        std::lock_guard lock(m_mutex);
        m_files[path] = std::make_shared<File>(std::move(file));
    }

    void serve(const std::string& path, std::string body) {
        File file;
        file.body = std::make_shared<const std::string>(std::move(body));
        serve(path, std::move(file));
    }

    // Extra routes (the connectivity probe, say) before start().
    httplib::SSLServer& server() { return *m_server; }

    void start(const std::string& host = "127.0.0.1", int port = 0) {
        m_port = start_server(*m_server, m_listen_socket, m_thread, host, port);
    }

    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        stop_server(*m_server, m_thread);
    }

    int port() const { return m_port; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(m_port) + path;
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::vector<Request> requests(const std::string& path) const {
        std::vector<Request> out;
        for (auto& r : requests()) {
            if (r.path == path) {
                out.push_back(r);
            }
        }
        return out;
    }
    // The most part requests of a path that were being answered at once.
    std::size_t peak_in_flight() const { return m_peak.load(); }
    void reset_peak() { m_peak = 0; }

    // Seeded bytes that differ at every offset, for checking placement.
    static std::string pattern(std::size_t size, std::uint32_t seed = 1) {
        std::string out(size, '\0');
        std::uint32_t x = seed * 2654435761u + 1;
        for (std::size_t i = 0; i < size; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            out[i] = static_cast<char>(x);
        }
        return out;
    }

private:
    static bool parse_range(const std::string& header, std::uint64_t& first,
                            std::optional<std::uint64_t>& last) {
        if (header.rfind("bytes=", 0) != 0) {
            return false;
        }
        const auto dash = header.find('-', 6);
        if (dash == std::string::npos || dash == 6) {
            return false;
        }
        try {
            first = std::stoull(header.substr(6, dash - 6));
            if (dash + 1 < header.size()) {
                last = std::stoull(header.substr(dash + 1));
            }
        } catch (...) {
            return false;
        }
        return true;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        std::shared_ptr<File> file;
        Request seen;
        seen.path = req.path;
        seen.range = req.get_header_value("Range");
        seen.user_agent = req.get_header_value("User-Agent");
        const bool ranged = parse_range(seen.range, seen.first, seen.last);
        {
            std::lock_guard lock(m_mutex);
            auto it = m_files.find(req.path);
            if (it != m_files.end()) {
                file = it->second;
            }
            seen.number = ++m_counts[req.path];
            const std::string part_key = req.path + (seen.is_probe() ? "#probe" : "#") +
                                         std::to_string(seen.first / (2 * 1024 * 1024));
            seen.attempt = ++m_counts[part_key];
            m_requests.push_back(seen);
        }
        if (!file) {
            res.status = 404;
            return;
        }
        for (const auto& [name, value] : file->headers) {
            res.set_header(name, value);
        }
        const Fault fault = file->script ? file->script(seen) : Fault{};
        if (fault.status != 0) {
            // Through a provider: httplib would cut a plain body to the range.
            res.status = fault.status;
            const bool body_never_comes = fault.stall_after == std::uint64_t{0};
            res.set_chunked_content_provider(
                "text/plain",
                [this, fault, body_never_comes](std::size_t sent, httplib::DataSink& sink) {
                    if (body_never_comes) {
                        wait_for(fault.stall_for);
                        return false;
                    }
                    if (sent == 0) {
                        sink.write("refused", 7);
                    } else {
                        sink.done();
                    }
                    return true;
                });
            return;
        }
        const std::string& body = *file->body;
        std::uint64_t first = 0;
        std::uint64_t end = body.size();
        const bool honoured = ranged && file->honour_ranges && !fault.ignore_range;
        // Sized like a real media host's answers, unless this answer must say
        // something else than its range or carry more than it.
        const bool with_length =
            !ranged || (honoured && !file->announced_total && fault.overrun == 0 &&
                        fault.shift == 0 && fault.announce_extra == 0);
        if (honoured) {
            if (seen.first >= body.size()) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
                res.set_chunked_content_provider("text/plain",
                                                 [](std::size_t, httplib::DataSink& sink) {
                                                     sink.done();
                                                     return true;
                                                 });
                return;
            }
            first = std::min<std::uint64_t>(seen.first + fault.shift, body.size() - 1);
            end = std::min<std::uint64_t>(body.size(), seen.last.value_or(body.size() - 1) + 1);
            const std::uint64_t announced_end = end;
            end = std::min<std::uint64_t>(body.size(), end + fault.overrun);
            res.status = 206;
            if (!with_length) {
                res.set_header("Content-Range",
                               "bytes " + std::to_string(first) + "-" +
                                   std::to_string(announced_end - 1) + "/" +
                                   file->announced_total.value_or(std::to_string(body.size())));
            }
        } else {
            res.status = 200;
        }
        auto keep = file;
        const bool counted = !seen.is_probe();
        if (counted) {
            note_in_flight(+1);
        }
        // One slice of the answer from byte `at` of the file; false ends the
        // connection.
        auto pump = [this, keep, first, end, fault, started = std::chrono::steady_clock::now()](
                        std::uint64_t at, httplib::DataSink& sink) {
            const std::uint64_t sent = at - first;
            if (at >= keep->body->size()) {
                return false;
            }
            if (fault.stall_after && sent >= *fault.stall_after) {
                wait_for(fault.stall_for);
                return false;
            }
            if (fault.drop_after && sent >= *fault.drop_after) {
                return false;
            }
            // Small slices under a throttle, so that pacing starts at once.
            const std::uint64_t most =
                keep->throttle > 0 ? std::clamp<std::uint64_t>(keep->throttle / 50, 1024, 65536)
                                   : 65536;
            std::uint64_t slice = std::min<std::uint64_t>(end - at, most);
            for (auto limit : {fault.stall_after, fault.drop_after}) {
                if (limit) {
                    slice = std::min<std::uint64_t>(slice, *limit - sent);
                }
            }
            if (keep->throttle > 0) {
                // Pace the response so that it never runs ahead of the rate.
                const auto due =
                    started +
                    std::chrono::nanoseconds(static_cast<std::int64_t>(
                        1e9 * static_cast<double>(sent) / static_cast<double>(keep->throttle)));
                if (!wait_until(due)) {
                    return false;
                }
            }
            return sink.write(keep->body->data() + at, slice);
        };
        auto release = [this, counted](bool) {
            if (counted) {
                note_in_flight(-1);
            }
        };
        if (honoured && fault.announce_extra > 0) {
            // Without the request's ranges httplib sends the length given
            // here instead of sizing the answer to the range.
            const_cast<httplib::Request&>(req).ranges.clear();
            res.set_content_provider(
                end - first + fault.announce_extra, "application/octet-stream",
                [pump, first](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    return pump(first + offset, sink);
                },
                release);
            return;
        }
        if (with_length) {
            // httplib cuts a sized answer to the request's range itself.
            res.set_content_provider(
                body.size(), "application/octet-stream",
                [pump](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    return pump(offset, sink);
                },
                release);
            return;
        }
        res.set_chunked_content_provider(
            "application/octet-stream",
            [pump, first, end](std::size_t sent, httplib::DataSink& sink) {
                if (first + sent >= end) {
                    sink.done();
                    return true;
                }
                return pump(first + sent, sink);
            },
            release);
    }

    void note_in_flight(int delta) {
        const auto now = m_in_flight.fetch_add(delta) + delta;
        std::size_t peak = m_peak.load();
        while (delta > 0 && static_cast<std::size_t>(now) > peak &&
               !m_peak.compare_exchange_weak(peak, static_cast<std::size_t>(now))) {
        }
    }

    // Sleeps until `due`; false when the server stops first.
    bool wait_until(std::chrono::steady_clock::time_point due) {
        std::unique_lock lock(m_mutex);
        return !m_wake.wait_until(lock, due, [this] { return m_stopping; });
    }
    void wait_for(std::chrono::milliseconds duration) {
        wait_until(std::chrono::steady_clock::now() + duration);
    }

    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    int m_port = 0;
    socket_t m_listen_socket = -1;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::map<std::string, std::shared_ptr<File>> m_files;
    std::map<std::string, std::size_t> m_counts;
    std::vector<Request> m_requests;
    std::atomic<int> m_in_flight{0};
    std::atomic<std::size_t> m_peak{0};
};

} // namespace twk::test
