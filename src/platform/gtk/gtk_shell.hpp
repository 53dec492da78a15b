#pragma once

#include "platform/shell.hpp"
#include "platform/window_config.hpp"

#include <functional>
#include <memory>

namespace twk {

// The window shell on GTK 3 and WebKitGTK: one undecorated window whose web
// view shows the embedded page, the script bridge, main-thread dispatch and
// the desktop services.
class GtkShell : public Shell {
public:
    using SetupHook = std::function<void()>;
    // Returns whether a command handled the call; when none did, the shell
    // answers "Command NAME not found".
    using InvokeHandler = std::function<bool(const Call&)>;

    GtkShell();
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Prepares the process's environment for GTK and WebKit: first thing in
    // main, before any thread starts.
    static void prepare_process();

    // Names the program to the desktop and connects to the display; the
    // error says why there is none.
    Status open_display(const WindowConfig& config);

    // Creates the window with the page, calls `setup` once, then runs the
    // event loop until the window closes. Returns the exit code asked for
    // with request_exit, else 0.
    int run(const WindowConfig& config, SetupHook setup, InvokeHandler invoke);

    Status emit(std::string_view event, std::string payload) override;
    void run_on_main(std::function<void()> fn) override;
    void request_exit(int code) override;
    bool set_window_title(std::string_view title) override;
    Desktop* desktop() override;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace twk
