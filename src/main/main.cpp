// The window program: the start-up of the core, then the one window with the
// embedded page, until the window closes.

#include "engine/child_process.hpp"
#include "main/dispatcher.hpp"
#include "main/startup.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "util/paths.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pthread.h>

namespace {

// The program has no console of its own; a fatal stop's text goes to
// standard error, where a terminal or the desktop's log keeps it.
[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(1);
}

twk::WindowConfig window_config(bool automation) {
    twk::WindowConfig config;
    config.product_name = twk::k_product_name;
    config.version = twk::k_version;
    config.identifier = "com.quillfen.tarnwick";
    config.automation_name = "tarnwick";
    config.label = "main";
    config.title = twk::k_product_name;
    config.page = "index.html";
    config.icon = "/icon.png";
    config.width = 1040;
    config.height = 700;
    config.min_width = 820;
    config.min_height = 560;
    config.background_red = 0xf4;
    config.background_green = 0xf5;
    config.background_blue = 0xfd;
    config.automation = automation;
    return config;
}

// The configuration is built on a thread of its own with an 8 MiB stack;
// nothing when that thread cannot be started.
std::optional<twk::WindowConfig> build_config(bool automation) {
    struct Job {
        bool automation;
        twk::WindowConfig config;
    } job{automation, {}};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return std::nullopt;
    }
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* job = static_cast<Job*>(data);
            job->config = window_config(job->automation);
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (started != 0) {
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    return job.config;
}

} // namespace

int main(int argc, char** argv) {
    twk::GtkShell::prepare_process();

    // The program reads no arguments but the test switch that lets a
    // WebDriver session drive it.
    bool automation = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) {
            automation = true;
        }
    }

    twk::kill_child_groups_at_exit();
    twk::UpdaterSettings updates;
    updates.public_key = TWK_RELEASE_KEY;
    auto state = twk::build_app_state(std::move(updates));
    if (!state) {
        fatal(state.error());
    }
    auto gtk = std::make_shared<twk::GtkShell>();
    twk::ShellHandle shell = gtk;

    const auto config = build_config(automation);
    if (!config) {
        fatal("unable to create thread with 8MiB stack");
    }
    if (auto opened = gtk->open_display(*config); !opened) {
        fatal("error while running the app: " + opened.error());
    }
    const int code = gtk->run(
        *config, [&] { twk::setup(shell, *state); },
        [&](const twk::Call& call) { return twk::dispatch_command(shell, *state, call); });
    std::fflush(stdout);
    std::fflush(stderr);
    // Background tasks may still run; they stop where they are, but no engine
    // they started outlives the window.
    twk::kill_all_child_groups();
    std::_Exit(code);
}
