#pragma once

#include "support/temp_dir.hpp"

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

// An HTTPS server on 127.0.0.1 with a port of its own, running on a thread
// of its own until the object goes. Routes are set on server() before start().
class TestHttpsServer {
public:
    TestHttpsServer()
        : m_server(std::make_unique<httplib::SSLServer>(
              TestCertificate::instance().cert_file().c_str(),
              TestCertificate::instance().key_file().c_str())) {
        m_server->set_socket_options([this](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            m_listen_socket = sock;
        });
    }
    ~TestHttpsServer() { stop(); }

    httplib::SSLServer& server() { return *m_server; }

    void start() {
        m_port = m_server->bind_to_any_port("127.0.0.1");
        if (m_port <= 0) {
            throw std::runtime_error("could not bind the test server");
        }
        // The packaged httplib listens with a backlog of 5, which makes a
        // client that connects many times at once wait for SYN retries.
        ::listen(m_listen_socket, 1024);
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        while (!m_server->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void stop() {
        if (m_thread.joinable()) {
            m_server->stop();
            m_thread.join();
        }
    }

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

} // namespace twk::test
