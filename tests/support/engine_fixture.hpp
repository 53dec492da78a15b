#pragma once

// Shared pieces of the engine tests: a private home with the XDG folders, a
// fake engine script placed where the engine lives, an engine record of the
// test's own, and a shell that keeps the events it is sent.

#include "engine/engine.hpp"
#include "engine/engine_runner.hpp"
#include "platform/shell.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "util/app_state.hpp"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace twk::test {

// Writes with O_CLOEXEC, so no child started meanwhile by another thread
// holds the file open for writing (which would make it unrunnable).
inline void write_file_cloexec(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode = 0644) {
    std::filesystem::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + path.string());
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

// Engine sources on a loopback port where nothing listens: a test that
// lets an engine fetch start by accident never goes beyond this machine.
inline EngineSources no_engine_sources() {
    return {"https://127.0.0.1:9/engine", "https://127.0.0.1:9/mirror"};
}

// A fresh engine record: its own lock and look-up cache.
inline std::shared_ptr<Engine> test_engine(EngineSources sources = no_engine_sources(),
                                           std::chrono::milliseconds deadline = k_engine_deadline) {
    return std::make_shared<Engine>(std::move(sources), deadline);
}

// An application state of the test's own, without a job runner.
inline AppState engine_app_state(std::shared_ptr<Engine> engine = test_engine()) {
    return AppState{test_client(), std::make_shared<Guarded<Settings>>(default_settings()),
                    std::move(engine), nullptr};
}

// A home of its own: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME point into a
// temporary folder for the lifetime of the object.
class EngineHome {
public:
    EngineHome()
        : m_home("HOME", (m_dir / "home").string()),
          m_config("XDG_CONFIG_HOME", (m_dir / "config").string()),
          m_data("XDG_DATA_HOME", (m_dir / "data").string()) {}

    const std::filesystem::path& root() const { return m_dir.path(); }
    std::filesystem::path engine() const { return m_dir / "data/Tarnwick/engine/yt-dlp"; }
    std::filesystem::path config() const { return m_dir / "config/Tarnwick"; }
    // Every run of a fake engine appends its arguments here, one line each.
    std::filesystem::path calls_file() const { return m_dir / "calls"; }

    // Installs a fake engine: a shell script that logs its arguments and
    // then runs `body`.
    void install_engine(const std::string& body) const {
        write_file_cloexec(
            engine(),
            "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls_file().string() + "'\n" + body, 0755);
    }

    // The same home for a child process.
    std::map<std::string, std::string> env() const {
        return {{"HOME", (m_dir / "home").string()},
                {"XDG_CONFIG_HOME", (m_dir / "config").string()},
                {"XDG_DATA_HOME", (m_dir / "data").string()}};
    }

    // How many runs asked for a video's or a list's JSON.
    std::size_t look_ups() const {
        std::size_t n = 0;
        for (const auto& call : calls()) {
            n += call.rfind("-J", 0) == 0;
        }
        return n;
    }

    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::string text = read_text(calls_file());
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        return lines;
    }

private:
    TempDir m_dir;
    ScopedEnv m_home;
    ScopedEnv m_config;
    ScopedEnv m_data;
};

// A shell that keeps every event sent to it.
class RecordingShell : public Shell {
public:
    Status emit(std::string_view event, std::string payload) override {
        {
            std::lock_guard guard(m_mutex);
            m_channels.emplace_back(event);
            m_events.push_back(Json::parse(payload));
        }
        m_changed.notify_all();
        return {};
    }
    void run_on_main(std::function<void()> fn) override { fn(); }
    void request_exit(int) override {}
    bool set_window_title(std::string_view) override { return false; }

    std::vector<Json> events() {
        std::lock_guard guard(m_mutex);
        return m_events;
    }
    std::vector<std::string> channels() {
        std::lock_guard guard(m_mutex);
        return m_channels;
    }

    // Waits until `holds` answers true for the events so far; false when
    // `timeout` passes first.
    template <typename Pred>
    bool wait_until(Pred holds, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock guard(m_mutex);
        return m_changed.wait_for(guard, timeout, [&] { return holds(m_events); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_channels;
    std::vector<Json> m_events;
};

} // namespace twk::test
