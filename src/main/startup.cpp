#include "main/startup.hpp"

#include "engine/engine.hpp"
#include "engine/engine_manager.hpp"
#include "jobs/job_queue.hpp"
#include "main/dispatcher.hpp"
#include "util/decimal.hpp"
#include "util/paths.hpp"
#include "util/runtime.hpp"
#include "util/unicode.hpp"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <unistd.h>

namespace twk {

namespace {

constexpr auto k_add_link_delay = std::chrono::milliseconds(2500);

// The process id in a name ".twk-PID-JOB...", when there is one.
std::optional<pid_t> temp_file_pid(std::string_view name) {
    name.remove_prefix(5);
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    return parse_digits<pid_t>(name.substr(0, dash));
}

// A second copy of the program must not delete the files of a first copy's
// running jobs: a file whose process is another live Tarnwick stays.
bool owned_by_other_live_copy(std::string_view name) {
    const auto pid = temp_file_pid(name);
    if (!pid || *pid <= 0 || *pid == ::getpid()) {
        return false;
    }
    std::ifstream comm("/proc/" + std::to_string(*pid) + "/comm");
    std::string command;
    std::getline(comm, command);
    return command.rfind("tarnwick", 0) == 0;
}

void add_link_task(const ShellHandle& shell, std::string url) {
    spawn_after(k_add_link_delay, [shell, url = std::move(url)] {
        Json event = Json::object();
        event["type"] = "add";
        event["url"] = url;
        event["auto"] = nullptr;
        if (auto text = env_var("TWK_AUTO"); text && is_valid_utf8(*text)) {
            if (auto height = parse_auto_height(*text)) {
                event["auto"] = *height;
            }
        }
        (void)emit_event(*shell, event);
    });
}

} // namespace

Result<AppState> build_app_state() {
    auto client = HttpClient::create();
    if (!client) {
        return error("http client " + client.error());
    }
    AppState state;
    state.client = std::move(*client);
    state.settings = std::make_shared<Guarded<Settings>>(read_settings_file());
    state.engine = std::make_shared<Engine>(EngineSources{k_engine_release, k_engine_mirror},
                                            k_engine_deadline);
    state.jobs = std::make_shared<JobRunner>(default_probe_url());
    return state;
}

void sweep_temporary_files(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    const int dir_fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.rfind(".twk-", 0) != 0 || owned_by_other_live_copy(name)) {
            continue;
        }
        // unlinkat without AT_REMOVEDIR refuses folders, which stay.
        ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

std::optional<std::uint32_t> parse_auto_height(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    return parse_digits<std::uint32_t>(text);
}

std::string window_title() {
    return std::string(k_product_name) + " " + k_version + " \u2014 by " + k_developer;
}

void setup(const ShellHandle& shell, const AppState& state) {
    state.settings->with([](Settings& s) {
        sweep_temporary_files(s.folder);
        return 0;
    });

    spawn_engine_check(shell, state);

    if (auto url = env_var("TWK_ADD"); url && is_valid_utf8(*url)) {
        add_link_task(shell, std::move(*url));
    }

    (void)shell->set_window_title(window_title());
}

} // namespace twk
