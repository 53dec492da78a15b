#pragma once

#include "util/http.hpp"

#include <memory>
#include <stdexcept>

namespace twk::test {

// A fresh HTTP client with the program's defaults.
inline std::shared_ptr<HttpClient> test_client() {
    auto client = HttpClient::create();
    if (!client) {
        throw std::runtime_error(client.error());
    }
    return *client;
}

} // namespace twk::test
