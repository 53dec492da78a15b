/*
 * Builds the state that the commands share and does the start-up work that needs the window. main
 * calls build_app_state first and hands its result to setup once the window exists. setup sweeps
 * temporary files, then starts the engine check, the optional link task and the update loop, and
 * sets the title last.
 */
#include "main/startup.hpp"

#include "engine/engine.hpp"
#include "engine/engine_manager.hpp"
#include "jobs/job_queue.hpp"
#include "jobs/temp_sweep.hpp"
#include "main/dispatcher.hpp"
#include "platform/desktop.hpp"
#include "util/decimal.hpp"
#include "util/files.hpp"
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

// Sends the page an "add" event once the delay has passed. TWK_AUTO is read at that moment, and
// "auto" stays null when it is unset, not UTF-8 or no height.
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

Result<AppState> build_app_state(UpdaterSettings updates) {
    // Comes first, so a client that cannot be built ends the start before the settings file is
    // read.
    auto client = HttpClient::create();
    if (!client) {
        return error("http client " + client.error());
    }
    AppState state;
    state.client = std::move(*client);
    state.settings = std::make_shared<Guarded<Settings>>(read_settings_file());
    state.updater = std::make_shared<Updater>(std::move(updates));
    state.engine = std::make_shared<Engine>(EngineSources{k_engine_release, k_engine_mirror},
                                            k_engine_deadline);
    state.jobs = std::make_shared<JobRunner>(default_probe_url());
    return state;
}

std::optional<std::uint32_t> parse_auto_height(std::string_view text) {
    // Drops one plus at most: "+720" reaches parse_digits as "720", but "++720" as "+720".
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

    // The url will go into a Json event, so a text that is not valid UTF-8 is ignored like an
    // unset variable.
    if (auto url = env_var("TWK_ADD"); url && is_valid_utf8(*url)) {
        add_link_task(shell, std::move(*url));
    }

    if (state.updater) {
        start_update_loop(shell, state.client, state.updater);
    }

    (void)shell->set_window_title(window_title());
}

} // namespace twk
