#pragma once

// Shared pieces of the job tests: the media host's three test streams, an
// application state with a job runner of the test's own, and readers of the
// job events that a recording shell kept.

#include "jobs/job_queue.hpp"
#include "support/download_fixture.hpp"
#include "support/engine_fixture.hpp"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace twk::test {

// What every job test stands on: a home with a fake engine, a loopback
// media host that the client trusts, a save folder and a shell that keeps
// the events.
class JobFixture : public ::testing::Test {
protected:
    EngineHome m_home;
    ScopedEnv m_ca{"SSL_CERT_FILE", TestHttpsServer::ca_file()};
    TempDir m_dir;
    MediaServer m_server;
    std::shared_ptr<RecordingShell> m_shell = std::make_shared<RecordingShell>();
};

// Serves the fixtures at /video, /audio and /muxed.
inline void serve_media_fixtures(MediaServer& server) {
    const auto& media = MediaFixtures::instance();
    server.serve("/video", media.video());
    server.serve("/audio", media.audio());
    server.serve("/muxed", media.muxed());
}

// A fresh engine record and job runner; every job probes `probe_url`.
inline AppState jobs_app_state(const std::string& probe_url) {
    AppState state = engine_app_state();
    state.jobs = std::make_shared<JobRunner>(probe_url);
    return state;
}

inline bool is_end_state(const Json& event) {
    const std::string state = event.value("state", "");
    return state == "done" || state == "failed" || state == "cancelled";
}

inline std::vector<Json> job_events(const std::vector<Json>& events, std::uint64_t id) {
    std::vector<Json> out;
    for (const auto& e : events) {
        if (e["type"] == "job" && e["id"] == id) {
            out.push_back(e);
        }
    }
    return out;
}

inline std::optional<std::string> end_state(const std::vector<Json>& events, std::uint64_t id) {
    for (const auto& e : job_events(events, id)) {
        if (is_end_state(e)) {
            return e["state"].get<std::string>();
        }
    }
    return std::nullopt;
}

// Waits until every id has sent its end event.
inline bool wait_for_end(RecordingShell& shell, const std::vector<std::uint64_t>& ids,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return shell.wait_until(
        [&](const std::vector<Json>& events) {
            for (auto id : ids) {
                if (!end_state(events, id)) {
                    return false;
                }
            }
            return true;
        },
        limit);
}

// Holds one running slot of a runner, so that new jobs wait behind it.
class OccupiedSlot {
public:
    explicit OccupiedSlot(JobRunner& runner) : m_runner(runner) {
        // Below every job id, so that its turn comes first.
        m_runner.queue().enqueue(k_id);
        m_runner.queue().try_start(k_id, k_most_parallel_jobs);
    }
    ~OccupiedSlot() {
        m_runner.queue().end(k_id, true);
        m_runner.wake();
    }

private:
    static constexpr std::uint64_t k_id = 0;
    JobRunner& m_runner;
};

} // namespace twk::test
