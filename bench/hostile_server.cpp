// The release host of the hostile-host benchmark, on 127.0.0.1 over HTTPS,
// until killed. Manifests are signed with the test release key, which the
// headless program tarnwick-headless-testkey is built with.
//   /m/drip          headers, then 2 bytes a second for ever
//   /m/NAME          a signed manifest of 1.0.2 whose installer is /i/NAME
//   /i/slow          headers, then 2 bytes a second for ever
//   /i/big           400 MiB with its length, as fast as it goes
//   /i/endless       no length and no end, as fast as it goes
// Usage: hostile_server; prints "PORT CERT_FILE" once it listens.

#include "support/https_server.hpp"
#include "updater/update_host.hpp"

#include <iostream>
#include <nlohmann/json.hpp>
#include <sodium.h>

namespace {

constexpr std::size_t k_block = 1 << 20;
constexpr std::size_t k_big = std::size_t{400} << 20;

// One MiB of bytes that do not compress, repeated to make the big installer.
std::string make_block() {
    std::string block(k_block, '\0');
    randombytes_buf_deterministic(
        block.data(), block.size(),
        reinterpret_cast<const unsigned char*>("hostile host benchmark installer"));
    return block;
}

std::string big_digest(const std::string& block) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    for (std::size_t i = 0; i < k_big / k_block; ++i) {
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(block.data()),
                                  block.size());
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

void drip(httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return sink.write("x", 1);
        });
}

} // namespace

int main() {
    if (sodium_init() < 0) {
        return 1;
    }
    const twk::test::ReleaseKey key("Tarnwick headless test key seed.");
    const auto block = std::make_shared<const std::string>(make_block());
    const std::string big_sha = big_digest(*block);
    twk::test::TestHttpsServer server;
    auto& s = server.server();
    s.Get("/m/drip", [](const httplib::Request&, httplib::Response& res) { drip(res); });
    s.Get(R"(/m/(\w+))", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        // Only the big installer's digest is right; the others never end.
        const std::string sha = name == "big" ? big_sha : std::string(64, '0');
        nlohmann::json manifest = {{"version", "1.0.2"},
                                   {"url", server.url("/i/" + name)},
                                   {"sha256", sha},
                                   {"sig", key.sign("1.0.2", sha)},
                                   {"notes", "benchmark"}};
        res.set_content(manifest.dump(), "application/octet-stream");
    });
    s.Get("/i/slow", [](const httplib::Request&, httplib::Response& res) { drip(res); });
    s.Get("/i/big", [block](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            k_big, "application/octet-stream",
            [block](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                const std::size_t at = offset % k_block;
                return sink.write(block->data() + at, std::min(length, k_block - at));
            });
    });
    s.Get("/i/endless", [block](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [block](std::size_t, httplib::DataSink& sink) {
                                             return sink.write(block->data(), block->size());
                                         });
    });
    server.start();
    std::cout << server.port() << " " << twk::test::TestHttpsServer::ca_file() << std::endl;
    twk::test::wait_for_termination();
    return 0;
}
