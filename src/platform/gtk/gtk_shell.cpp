// The seam of the window shell: builds the web view and the parts that own
// each concern around it (the window, the bridge, the page guard, the find
// bar, the browser keys; the asset scheme serves the page), runs the GTK
// loop and the main-thread queue, and lets an automation session drive the
// one view there is.

#include "platform/gtk/gtk_shell.hpp"

#include "platform/assets.hpp"
#include "platform/gtk/asset_scheme.hpp"
#include "platform/gtk/bridge.hpp"
#include "platform/gtk/browser_keys.hpp"
#include "platform/gtk/event_batch.hpp"
#include "platform/gtk/find_bar.hpp"
#include "platform/gtk/font_lists.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "platform/gtk/page_guard.hpp"
#include "platform/gtk/webkit_environment.hpp"
#include "platform/gtk/window.hpp"

#include <atomic>
#include <cstdio>
#include <deque>
#include <future>
#include <gtk/gtk.h>
#include <mutex>
#include <optional>
#include <thread>
#include <webkit2/webkit2.h>

namespace twk {

struct GtkShell::Impl {
    std::thread::id main_thread = std::this_thread::get_id();

    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    bool drain_scheduled = false;

    // The page's font lists without the families this system lacks, worked
    // out while GTK starts (reading fontconfig's configuration takes a while).
    std::future<std::string> font_lists;

    std::optional<int> exit_code;
    std::atomic<bool> window_open{false};
    WindowConfig config;
    InvokeHandler invoke;

    // Made in this order by create_view and create_window; the view is null
    // once the window is gone.
    WebKitWebView* view = nullptr;
    std::unique_ptr<Bridge> bridge;
    // Held until the first page listens; a page loaded later gets none of
    // them again.
    EventBatch events{[this](const std::string& batch) {
                          if (bridge != nullptr) {
                              bridge->deliver_events(batch);
                          }
                      },
                      EventBatch::k_frame, EventBatch::Start::held};
    std::unique_ptr<PageGuard> guard;
    std::unique_ptr<FindBar> find_bar;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<BrowserKeys> keys;
    std::unique_ptr<GtkDesktop> desktop;

    bool on_main() const { return std::this_thread::get_id() == main_thread; }
    // Queues `fn` for the main thread, after what is already queued; any thread.
    void post(std::function<void()> fn);
    void create_view();
    void create_window();

    static gboolean drain(gpointer data);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer data);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
};

gboolean GtkShell::Impl::drain(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(impl->mutex);
        work.swap(impl->queue);
        impl->drain_scheduled = false;
    }
    for (auto& fn : work) {
        fn();
    }
    return G_SOURCE_REMOVE;
}

void GtkShell::Impl::post(std::function<void()> fn) {
    bool schedule = false;
    {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(fn));
        schedule = !drain_scheduled;
        drain_scheduled = true;
    }
    if (schedule) {
        g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
    }
}

void GtkShell::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                           gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->config.automation_name.c_str());
    unsigned major = 0;
    unsigned minor = 0;
    unsigned micro = 0;
    std::sscanf(impl->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session drives the one window there is.
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_create_web_view), impl);
}

WebKitWebView* GtkShell::Impl::on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
}

void GtkShell::Impl::on_destroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->window_open = false;
    impl->view = nullptr;
    impl->bridge->attach(nullptr);
    gtk_main_quit();
}

GtkShell::GtkShell() : m_impl(std::make_unique<Impl>()) {}

GtkShell::~GtkShell() = default;

void GtkShell::prepare_process() {
    prepare_webkit_environment();
}

namespace {

std::string page_font_lists() {
    const EmbeddedAsset* styles = find_asset("/styles.css");
    if (styles == nullptr) {
        return {};
    }
    auto css = decompress_asset(*styles);
    return css ? shortened_font_lists(*css, FcConfigGetCurrent()) : std::string();
}

} // namespace

Status GtkShell::open_display(const WindowConfig& config) {
    m_impl->font_lists = std::async(std::launch::async, &page_font_lists);
    // Before the display opens: GDK takes the window class from it.
    g_set_prgname(config.automation_name.c_str());
    g_set_application_name(config.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        return error("cannot open a display (no DISPLAY or WAYLAND_DISPLAY); "
                     "tarnwick-headless runs the program without one");
    }
    return {};
}

// The web view with our own scheme, the bridge and the page's guard.
void GtkShell::Impl::create_view() {
    WebKitWebContext* context = webkit_web_context_get_default();
    register_asset_scheme(context);
    if (config.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started),
                         this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    bridge = std::make_unique<Bridge>(
        content, [this](const Call& call) { return invoke && invoke(call); },
        [this](const std::string& op) { return window->operation(op); },
        [this](std::function<void()> fn) {
            if (on_main()) {
                fn();
            } else {
                post(std::move(fn));
            }
        },
        [this] { events.release(); });
    const std::string fonts = font_lists.valid() ? font_lists.get() : page_font_lists();
    if (!fonts.empty()) {
        WebKitUserStyleSheet* sheet = page_style_sheet(fonts.c_str());
        webkit_user_content_manager_add_style_sheet(content, sheet);
        webkit_user_style_sheet_unref(sheet);
    }
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                     "is-controlled-by-automation", config.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    bridge->attach(view);

    const GdkRGBA background{config.background_red / 255.0, config.background_green / 255.0,
                             config.background_blue / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);
    // Composited, every frame of the page's slow decorations and progress
    // bars is drawn whole again: in software without a GPU, and with one
    // copied back for GTK 3 to draw. The page has no video, 3D or long
    // scrolling that compositing would help, and drawn directly it looks the
    // same at a fraction of the cost, GPU or not.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    guard = std::make_unique<PageGuard>(view, std::string(k_page_origin) + config.page);
}

// The window around the view, with the find bar over it, and what needs the
// window: the browser keys' print dialog and the desktop's dialogs.
void GtkShell::Impl::create_window() {
    find_bar = std::make_unique<FindBar>(
        view, [this](const GdkEventKey* event) { return keys->handle(event); });
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), find_bar->widget());
    window = std::make_unique<MainWindow>(config, view, overlay);
    keys = std::make_unique<BrowserKeys>(view, *guard, *find_bar, *window);
    g_signal_connect(window->widget(), "destroy", G_CALLBACK(&Impl::on_destroy), this);
    desktop = std::make_unique<GtkDesktop>(GTK_WINDOW(window->widget()));
}

int GtkShell::run(const WindowConfig& config, SetupHook setup, InvokeHandler invoke) {
    Impl* impl = m_impl.get();
    impl->config = config;
    impl->invoke = std::move(invoke);
    impl->create_view();
    // The load starts the page's process, the slowest part of the start: the
    // window is made while that process loads its libraries.
    impl->guard->load_page();
    impl->create_window();
    gtk_widget_show_all(impl->window->widget());
    gtk_window_present(GTK_WINDOW(impl->window->widget()));
    impl->window_open = true;

    setup();
    if (!impl->exit_code) {
        gtk_main();
    }
    return impl->exit_code.value_or(0);
}

Status GtkShell::emit(std::string_view event, std::string payload) {
    m_impl->events.push(event, payload);
    return {};
}

void GtkShell::run_on_main(std::function<void()> fn) {
    m_impl->post(std::move(fn));
}

void GtkShell::request_exit(int code) {
    Impl* impl = m_impl.get();
    run_on_main([impl, code] {
        if (!impl->exit_code) {
            impl->exit_code = code;
        }
        if (impl->window != nullptr && impl->window->widget() != nullptr) {
            gtk_widget_destroy(impl->window->widget());
        }
    });
}

bool GtkShell::set_window_title(std::string_view title) {
    if (!m_impl->window_open) {
        return false;
    }
    Impl* impl = m_impl.get();
    auto apply = [impl, title = std::string(title)] {
        if (impl->window != nullptr && impl->window->widget() != nullptr) {
            gtk_window_set_title(GTK_WINDOW(impl->window->widget()), title.c_str());
        }
    };
    if (m_impl->on_main()) {
        apply();
    } else {
        run_on_main(std::move(apply));
    }
    return true;
}

Desktop* GtkShell::desktop() {
    return m_impl->desktop.get();
}

} // namespace twk
