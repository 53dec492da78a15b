#pragma once

#include "util/http.hpp"
#include "util/settings.hpp"

#include <memory>

namespace twk {

class Updater;

// What the window shell holds for the program and hands to every command:
// the one HTTP client, the live settings behind their one lock, and the
// self-updater that main builds with the release key.
struct AppState {
    std::shared_ptr<HttpClient> client;
    SharedSettings settings;
    std::shared_ptr<Updater> updater;
};

} // namespace twk
