#pragma once

#include "util/http.hpp"
#include "util/settings.hpp"

#include <memory>

namespace twk {

// Defined in their own rooms (src/engine, src/jobs, src/updater); only named
// here.
class Engine;
class JobRunner;
class Updater;

// What the window shell holds for the program and hands to every command:
// the one HTTP client, the live settings behind their one lock, the
// program's one engine record and job runner, and the self-updater. Start-up
// makes them with the product's addresses, times and release key; tests make
// their own, fresh for each test.
struct AppState {
    std::shared_ptr<HttpClient> client;
    SharedSettings settings;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<JobRunner> jobs;
    std::shared_ptr<Updater> updater;
};

} // namespace twk
