#pragma once

#include "util/http.hpp"
#include "util/settings.hpp"

#include <memory>

namespace twk {

// What the window shell holds for the program and hands to every command:
// the one HTTP client and the live settings behind their one lock.
struct AppState {
    std::shared_ptr<HttpClient> client;
    SharedSettings settings;
};

} // namespace twk
