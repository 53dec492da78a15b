#pragma once

#include "util/http.hpp"
#include "util/settings.hpp"

#include <memory>

namespace twk {

// Defined in their own rooms (src/engine, src/jobs); only named here.
class Engine;
class JobRunner;

// What the window shell holds for the program and hands to every command:
// the one HTTP client, the live settings behind their one lock, and the
// program's one engine record and job runner. Start-up makes them with the
// product's addresses and times; tests make their own, fresh for each test.
struct AppState {
    std::shared_ptr<HttpClient> client;
    SharedSettings settings;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<JobRunner> jobs;
};

} // namespace twk
