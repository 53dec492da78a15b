// The loopback media host of the fetch benchmark: serves one file over HTTPS
// at /stream with ranges, each connection throttled to a rate, until killed.
// Usage: fetch_server FILE THROTTLE_BYTES_PER_SECOND (0: none)
// Prints "PORT CERT_FILE" once it listens.

#include "support/media_server.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fetch_server FILE THROTTLE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    twk::test::MediaServer::File file;
    file.body = std::make_shared<const std::string>(content.str());
    file.throttle = std::stoull(argv[2]);
    twk::test::MediaServer server;
    server.serve("/stream", std::move(file));
    server.start();
    std::cout << server.port() << " " << twk::test::TestHttpsServer::ca_file() << std::endl;
    twk::test::wait_for_termination();
    return 0;
}
