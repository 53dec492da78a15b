#pragma once

#include "platform/window_config.hpp"
#include "util/json.hpp"

#include <gtk/gtk.h>
#include <optional>
#include <string>
#include <webkit2/webkit2.h>

namespace twk {

// The last button press on the view, kept for a drag of the window.
class Press {
public:
    Press() = default;
    explicit Press(const GdkEventButton* event)
        : m_event(gdk_event_copy(reinterpret_cast<const GdkEvent*>(event))) {}
    ~Press() { reset(); }
    Press(const Press&) = delete;
    Press& operator=(Press&& other) noexcept {
        reset();
        std::swap(m_event, other.m_event);
        return *this;
    }
    explicit operator bool() const { return m_event != nullptr; }
    const GdkEventButton& button() const { return m_event->button; }
    GdkEvent* event() const { return m_event; }

private:
    void reset() {
        if (m_event != nullptr) {
            gdk_event_free(m_event);
            m_event = nullptr;
        }
    }
    GdkEvent* m_event = nullptr;
};

// The program's one window, without the system's frame: the page draws its
// own title bar, so the window takes presses on its edges to resize itself
// and moves, maximizes, minimizes and closes when the title bar asks.
class MainWindow {
public:
    // A window around `content`, whose presses on `view` it watches.
    MainWindow(const WindowConfig& config, WebKitWebView* view, GtkWidget* content);
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Null once the window is gone.
    GtkWidget* widget() const { return m_window; }

    // One of the title bar's operations: "minimize", "toggle_maximize",
    // "close" or "start_dragging"; any other is refused.
    Result<Json> operation(const std::string& op);

private:
    static gboolean on_button_press(GtkWidget* view, GdkEventButton* event, gpointer data);
    static gboolean on_motion(GtkWidget* view, GdkEventMotion* event, gpointer data);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
    static void on_view_close(WebKitWebView*, gpointer data);
    static gboolean close_now(gpointer data);
    bool resizable_now() const;
    void start_dragging();

    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view;
    Press m_last_press;
    std::optional<GdkWindowEdge> m_resize_cursor;
    std::optional<bool> m_asked_maximized;
};

} // namespace twk
