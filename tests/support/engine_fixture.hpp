#pragma once

// Shared pieces of the engine tests: a private home with the XDG folders, a
// fake engine script placed where the engine lives, and a shell that keeps
// the events it is sent.

#include "engine/engine_runner.hpp"
#include "platform/shell.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <filesystem>
#include <map>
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
inline constexpr const char* k_no_engine_sources =
    "https://127.0.0.1:9/engine https://127.0.0.1:9/mirror";

// A home of its own: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME point into a
// temporary folder for the lifetime of the object.
class EngineHome {
public:
    EngineHome()
        : m_home("HOME", (m_dir / "home").string()),
          m_config("XDG_CONFIG_HOME", (m_dir / "config").string()),
          m_data("XDG_DATA_HOME", (m_dir / "data").string()),
          m_sources("TWK_ENGINE_SOURCES", k_no_engine_sources) {}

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
                {"XDG_DATA_HOME", (m_dir / "data").string()},
                {"TWK_ENGINE_SOURCES", k_no_engine_sources}};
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
    ScopedEnv m_sources;
};

// A shell that keeps every event sent to it.
class RecordingShell : public Shell {
public:
    Status emit(std::string_view event, std::string payload) override {
        std::lock_guard guard(m_mutex);
        m_channels.emplace_back(event);
        m_events.push_back(Json::parse(payload));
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

private:
    std::mutex m_mutex;
    std::vector<std::string> m_channels;
    std::vector<Json> m_events;
};

} // namespace twk::test
