// The undecorated top-level window around the view: its size, icon and
// background, the edges that resize it, the title bar's drag and double
// press, and the window operations the page may ask for.

#include "platform/gtk/window.hpp"

#include "platform/assets.hpp"

#include <cstdio>

namespace twk {

namespace {

// Presses this close to the window's edge resize it: an undecorated window
// has no frame of its own to take hold of.
constexpr double k_resize_border = 4;

void set_window_icon(GtkWindow* window, const std::string& path) {
    const EmbeddedAsset* asset = find_asset(path);
    if (asset == nullptr) {
        return;
    }
    auto bytes = decompress_asset(*asset);
    if (!bytes) {
        return;
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool written = gdk_pixbuf_loader_write(
        loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    if (written && closed) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
            gtk_window_set_icon(window, icon);
        }
    }
    g_object_unref(loader);
}

// Which edge of the window a point of the view lies on, if any.
std::optional<GdkWindowEdge> edge_at(GtkWidget* view, double x, double y) {
    const double width = gtk_widget_get_allocated_width(view);
    const double height = gtk_widget_get_allocated_height(view);
    const bool left = x < k_resize_border;
    const bool right = x >= width - k_resize_border;
    const bool top = y < k_resize_border;
    const bool bottom = y >= height - k_resize_border;
    if (top && left) {
        return GDK_WINDOW_EDGE_NORTH_WEST;
    }
    if (top && right) {
        return GDK_WINDOW_EDGE_NORTH_EAST;
    }
    if (bottom && left) {
        return GDK_WINDOW_EDGE_SOUTH_WEST;
    }
    if (bottom && right) {
        return GDK_WINDOW_EDGE_SOUTH_EAST;
    }
    if (top) {
        return GDK_WINDOW_EDGE_NORTH;
    }
    if (bottom) {
        return GDK_WINDOW_EDGE_SOUTH;
    }
    if (left) {
        return GDK_WINDOW_EDGE_WEST;
    }
    if (right) {
        return GDK_WINDOW_EDGE_EAST;
    }
    return std::nullopt;
}

const char* edge_cursor(GdkWindowEdge edge) {
    switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
        return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
        return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
        return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
        return "se-resize";
    case GDK_WINDOW_EDGE_NORTH:
        return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH:
        return "s-resize";
    case GDK_WINDOW_EDGE_WEST:
        return "w-resize";
    default:
        return "e-resize";
    }
}

} // namespace

MainWindow::MainWindow(const WindowConfig& config, WebKitWebView* view, GtkWidget* content)
    : m_view(view) {
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* top = GTK_WINDOW(m_window);
    gtk_window_set_title(top, config.title.c_str());
    gtk_window_set_default_size(top, static_cast<gint>(config.width),
                                static_cast<gint>(config.height));
    GdkGeometry limits{};
    limits.min_width = static_cast<gint>(config.min_width);
    limits.min_height = static_cast<gint>(config.min_height);
    gtk_window_set_geometry_hints(top, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(top, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(top, FALSE);
    gtk_window_set_resizable(top, TRUE);
    gtk_window_set_focus_on_map(top, TRUE);
    set_window_icon(top, config.icon);

    GtkCssProvider* css = gtk_css_provider_new();
    char rule[64];
    std::snprintf(rule, sizeof rule, "window { background-color: #%02x%02x%02x; }",
                  config.background_red, config.background_green, config.background_blue);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(m_window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(top), content);

    g_signal_connect(m_window, "destroy", G_CALLBACK(gtk_widget_destroyed), &m_window);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(&MainWindow::on_window_state),
                     this);
    GtkWidget* widget = GTK_WIDGET(view);
    gtk_widget_add_events(widget, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
    g_signal_connect(widget, "button-press-event", G_CALLBACK(&MainWindow::on_button_press), this);
    g_signal_connect(widget, "motion-notify-event", G_CALLBACK(&MainWindow::on_motion), this);
    g_signal_connect(widget, "close", G_CALLBACK(&MainWindow::on_view_close), this);
}

bool MainWindow::resizable_now() const {
    GdkWindow* gdk = gtk_widget_get_window(m_window);
    if (gdk == nullptr) {
        return false;
    }
    return (gdk_window_get_state(gdk) &
            (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0;
}

void MainWindow::start_dragging() {
    if (!m_last_press || m_window == nullptr) {
        return;
    }
    GdkWindow* gdk = gtk_widget_get_window(m_window);
    if (gdk == nullptr) {
        return;
    }
    // The press may be over by the time its message arrives; a move started
    // then would wait for a release that never comes.
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdk)));
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
    const GdkEventButton& press = m_last_press.button();
    const guint button = press.button;
    if (button < 1 || button > 5 || (mask & (GDK_BUTTON1_MASK << (button - 1))) == 0) {
        return;
    }
    gtk_window_begin_move_drag(GTK_WINDOW(m_window), static_cast<gint>(button),
                               static_cast<gint>(press.x_root), static_cast<gint>(press.y_root),
                               press.time);
    // The window manager takes the pointer and the page never sees the
    // release; without one it would go on treating moves as a drag.
    GdkEvent* release = gdk_event_copy(m_last_press.event());
    release->type = GDK_BUTTON_RELEASE;
    release->button.state |= GDK_BUTTON1_MASK << (button - 1);
    gtk_widget_event(GTK_WIDGET(m_view), release);
    gdk_event_free(release);
}

Result<Json> MainWindow::operation(const std::string& op) {
    GtkWindow* w = GTK_WINDOW(m_window);
    if (op == "minimize") {
        gtk_window_iconify(w);
    } else if (op == "toggle_maximize") {
        // The window manager confirms a change a moment later; a second
        // toggle before then goes by what was asked last.
        const bool maximized = m_asked_maximized.value_or(gtk_window_is_maximized(w));
        m_asked_maximized = !maximized;
        if (maximized) {
            gtk_window_unmaximize(w);
        } else {
            gtk_window_maximize(w);
        }
    } else if (op == "close") {
        // After the answer has gone out.
        g_idle_add(&MainWindow::close_now, this);
    } else if (op == "start_dragging") {
        start_dragging();
    } else {
        return error("Window operation " + op + " is not allowed");
    }
    return Json(nullptr);
}

gboolean MainWindow::close_now(gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    if (self->m_window != nullptr) {
        gtk_window_close(GTK_WINDOW(self->m_window));
    }
    return G_SOURCE_REMOVE;
}

// Presses are remembered for start_dragging, which needs the button and
// where it went down; a press on the window's edge resizes it.
gboolean MainWindow::on_button_press(GtkWidget* view, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    if (event->type != GDK_BUTTON_PRESS) {
        return FALSE;
    }
    self->m_last_press = Press(event);
    if (event->button != GDK_BUTTON_PRIMARY || !self->resizable_now()) {
        return FALSE;
    }
    const auto edge = edge_at(view, event->x, event->y);
    if (!edge) {
        return FALSE;
    }
    gtk_window_begin_resize_drag(GTK_WINDOW(self->m_window), *edge,
                                 static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                                 static_cast<gint>(event->y_root), event->time);
    return TRUE;
}

gboolean MainWindow::on_motion(GtkWidget* view, GdkEventMotion* event, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    GdkWindow* gdk = gtk_widget_get_window(view);
    std::optional<GdkWindowEdge> edge;
    if (self->resizable_now() && (event->state & GDK_BUTTON1_MASK) == 0) {
        edge = edge_at(view, event->x, event->y);
    }
    if (edge) {
        if (self->m_resize_cursor != edge) {
            GdkCursor* cursor =
                gdk_cursor_new_from_name(gdk_window_get_display(gdk), edge_cursor(*edge));
            gdk_window_set_cursor(gdk, cursor);
            if (cursor != nullptr) {
                g_object_unref(cursor);
            }
            self->m_resize_cursor = edge;
        }
        return TRUE;
    }
    if (self->m_resize_cursor) {
        // Back to the arrow; the page sets its own cursor on its next change.
        gdk_window_set_cursor(gdk, nullptr);
        self->m_resize_cursor.reset();
    }
    return FALSE;
}

gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (self->m_asked_maximized == maximized) {
        self->m_asked_maximized.reset();
    }
    return FALSE;
}

void MainWindow::on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    if (self->m_window != nullptr) {
        gtk_widget_destroy(self->m_window);
    }
}

} // namespace twk
