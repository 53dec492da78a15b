#pragma once

// A release host on 127.0.0.1 over HTTPS: the manifest at /latest.json and
// the installer at /setup, with a key pair made for the test.

#include "support/https_server.hpp"
#include "updater/release_signature.hpp"
#include "util/paths.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <string>
#include <vector>

namespace twk::test {

// A key pair for signing test releases; a fixed seed gives a fixed pair.
class ReleaseKey {
public:
    ReleaseKey() {
        if (sodium_init() < 0) {
            throw std::runtime_error("libsodium");
        }
        crypto_sign_keypair(m_public, m_secret);
    }
    explicit ReleaseKey(std::string_view seed) {
        if (sodium_init() < 0 || seed.size() != crypto_sign_SEEDBYTES) {
            throw std::runtime_error("bad seed");
        }
        crypto_sign_seed_keypair(m_public, m_secret,
                                 reinterpret_cast<const unsigned char*>(seed.data()));
    }

    std::string public_base64() const { return encode_base64(m_public); }

    std::vector<unsigned char> sign_bytes(std::string_view version, std::string_view sha256) const {
        const std::string message = signed_message(version, sha256);
        std::vector<unsigned char> sig(crypto_sign_BYTES);
        crypto_sign_detached(sig.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             m_secret);
        return sig;
    }
    std::string sign(std::string_view version, std::string_view sha256) const {
        return encode_base64(sign_bytes(version, sha256));
    }

private:
    unsigned char m_public[crypto_sign_PUBLICKEYBYTES];
    unsigned char m_secret[crypto_sign_SECRETKEYBYTES];
};

// The names in the program's private temporary folder, where the update
// check keeps its files.
inline std::vector<std::string> private_temp_names() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(private_temp_dir())) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

struct SeenRequest {
    std::string path;
    // The request target as sent, query included.
    std::string target;
    std::string user_agent;
};

class UpdateHost {
public:
    using Json = nlohmann::json;

    UpdateHost() {
        auto& s = m_server.server();
        s.Get("/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            record(req);
            if (manifest_handler) {
                manifest_handler(req, res);
                return;
            }
            res.status = manifest_status;
            res.set_content(manifest_body, "application/json");
        });
        // httplib answers 400 to a target holding a second "?" before any
        // route sees it; the manifest is served from here then, which the
        // check takes like any other answer.
        s.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (std::count(req.target.begin(), req.target.end(), '?') < 2 ||
                !req.target.starts_with("/latest.json")) {
                return;
            }
            std::lock_guard lock(m_mutex);
            m_seen.push_back({"/latest.json", req.target, req.get_header_value("User-Agent")});
            res.set_content(manifest_body, "application/json");
        });
        s.Get("/setup", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(m_mutex);
            record(req);
            m_changed.notify_all();
            // A test that never lets go fails instead of holding the check
            // for ever.
            if (!m_changed.wait_for(lock, k_patience, [&] { return !m_hold_installer; })) {
                m_hold_ran_out = true;
            }
            if (installer_handler) {
                installer_handler(req, res);
                return;
            }
            res.status = installer_status;
            res.set_content(installer_body, "application/octet-stream");
        });
        m_server.start();
    }
    ~UpdateHost() {
        hold_installer(false);
        std::lock_guard lock(m_mutex);
        if (m_hold_ran_out) {
            ADD_FAILURE() << "an installer request was held " << k_patience.count()
                          << " s and nobody let it go";
        }
    }

    std::string url(const std::string& path) const { return m_server.url(path); }

    // A newer release whose manifest is signed with `key` and whose installer is `bytes`.
    void publish(const ReleaseKey& key, const std::string& version, const std::string& bytes,
                 const std::string& notes = "Faster downloads.") {
        std::lock_guard lock(m_mutex);
        installer_body = bytes;
        manifest = Json::object();
        manifest["version"] = version;
        manifest["url"] = url("/setup");
        manifest["sha256"] = sha256_hex(bytes);
        manifest["sig"] = key.sign(version, sha256_hex(bytes));
        manifest["notes"] = notes;
        manifest_body = manifest.dump();
    }

    // Serves `m` as the manifest from now on.
    void serve(const Json& m) {
        std::lock_guard lock(m_mutex);
        manifest = m;
        manifest_body = m.dump();
    }

    std::vector<SeenRequest> requests() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    std::size_t count(const std::string& path) {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(std::count_if(
            m_seen.begin(), m_seen.end(), [&](const SeenRequest& r) { return r.path == path; }));
    }

    // How long the host waits for a request or for a test to let go. A check
    // that is never going to ask fails the test within this, not at the
    // test runner's limit.
    static constexpr std::chrono::seconds k_patience{30};

    // Holds installer requests until released, or for k_patience at most.
    void hold_installer(bool hold) {
        std::lock_guard lock(m_mutex);
        m_hold_installer = hold;
        m_changed.notify_all();
    }
    // Succeeds once an installer request has arrived. When none comes in
    // time, the hold ends too, so that nothing is left waiting behind it.
    ::testing::AssertionResult wait_for_installer_request() {
        std::unique_lock lock(m_mutex);
        const bool came = m_changed.wait_for(lock, k_patience, [&] {
            return std::any_of(m_seen.begin(), m_seen.end(),
                               [](const SeenRequest& r) { return r.path == "/setup"; });
        });
        if (came) {
            return ::testing::AssertionSuccess();
        }
        m_hold_installer = false;
        m_changed.notify_all();
        std::string seen;
        for (const SeenRequest& r : m_seen) {
            seen += " " + r.target;
        }
        return ::testing::AssertionFailure()
               << "no request for the installer within " << k_patience.count()
               << " s; the host saw:" << (seen.empty() ? " nothing" : seen);
    }

    // Set before a check runs; read by the server's threads under the lock.
    Json manifest;
    std::string manifest_body;
    int manifest_status = 200;
    std::string installer_body;
    int installer_status = 200;
    std::function<void(const httplib::Request&, httplib::Response&)> installer_handler;
    std::function<void(const httplib::Request&, httplib::Response&)> manifest_handler;

private:
    void record(const httplib::Request& req) {
        m_seen.push_back({req.path, req.target, req.get_header_value("User-Agent")});
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_hold_installer = false;
    bool m_hold_ran_out = false;
    std::vector<SeenRequest> m_seen;
    TestHttpsServer m_server;
};

} // namespace twk::test
