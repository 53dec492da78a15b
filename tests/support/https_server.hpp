#pragma once

#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <httplib.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace twk::test {

// A self-signed certificate for 127.0.0.1, made once per test process with
// the openssl tool. Point SSL_CERT_FILE at cert_file() to trust it.
class TestCertificate {
public:
    static const TestCertificate& instance() {
        static TestCertificate cert;
        return cert;
    }
    std::string cert_file() const { return (m_dir / "cert.pem").string(); }
    std::string key_file() const { return (m_dir / "key.pem").string(); }

private:
    TestCertificate() {
        const std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key_file() + "' -out '" + cert_file() + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            throw std::runtime_error("openssl could not make the test certificate");
        }
    }
    TempDir m_dir;
};

// Makes the server remember its listening socket in `out` (and reuse the
// address), so that start_server can widen the listen queue.
inline void remember_listen_socket(httplib::SSLServer& server, socket_t& out) {
    server.set_socket_options([&out](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        out = sock;
    });
}

// Binds `host` (any free port when `port` is 0), starts serving on `thread`
// and returns the port once the server runs.
inline int start_server(httplib::SSLServer& server, const socket_t& listen_socket,
                        std::thread& thread, const std::string& host = "127.0.0.1", int port = 0) {
    const int bound = port == 0 ? server.bind_to_any_port(host.c_str())
                                : (server.bind_to_port(host.c_str(), port) ? port : -1);
    if (bound <= 0) {
        throw std::runtime_error("could not bind the test server");
    }
    // The packaged httplib listens with a backlog of 5, which makes a
    // client that connects many times at once wait for SYN retries.
    ::listen(listen_socket, 1024);
    // A server that stops at once may never be seen running: its end ends
    // the wait too.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    thread = std::thread([&server, ended] {
        server.listen_after_bind();
        ended->store(true);
    });
    while (!server.is_running()) {
        if (ended->load()) {
            thread.join();
            throw std::runtime_error("the test server stopped before it served on " + host);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return bound;
}

inline void stop_server(httplib::SSLServer& server, std::thread& thread) {
    if (thread.joinable()) {
        server.stop();
        thread.join();
    }
}

// An HTTPS server on 127.0.0.1 with a port of its own, running on a thread
// of its own until the object goes. Routes are set on server() before start().
class TestHttpsServer {
public:
    TestHttpsServer()
        : m_server(std::make_unique<httplib::SSLServer>(
              TestCertificate::instance().cert_file().c_str(),
              TestCertificate::instance().key_file().c_str())) {
        remember_listen_socket(*m_server, m_listen_socket);
    }
    ~TestHttpsServer() { stop(); }

    httplib::SSLServer& server() { return *m_server; }

    void start() { m_port = start_server(*m_server, m_listen_socket, m_thread); }

    void stop() { stop_server(*m_server, m_thread); }

    int port() const { return m_port; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(m_port) + path;
    }
    static std::string ca_file() { return TestCertificate::instance().cert_file(); }

private:
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    socket_t m_listen_socket = -1;
    int m_port = 0;
};

// For a server run as a program of its own: returns once SIGTERM or SIGINT
// arrives.
inline void wait_for_termination() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
}

} // namespace twk::test
