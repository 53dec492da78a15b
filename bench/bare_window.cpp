// The smallest WebKitGTK window that shows a page, as the peer of the
// program's start in bench/idle.sh: 1040 x 700, undecorated, centred, a
// one-line page from a scheme of its own, drawn without compositing. The
// page is the two things the benchmark looks for: the page background and,
// where the program's title bar has its logo, a violet square.

#include <cstdlib>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr char k_page[] = "<body style=\"margin:0;background:#f4f5fd\"><div style=\"margin:10px "
                          "16px;width:24px;height:24px;background:#7c3aed\"></div>";

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(k_page, sizeof k_page - 1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof k_page - 1, "text/html");
    g_object_unref(stream);
}

} // namespace

int main(int argc, char** argv) {
    // As the program does for itself: no probe for compositing it never uses.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    g_set_prgname("bare-window");
    gtk_init(&argc, &argv);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", &serve, nullptr, nullptr);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1040, 700);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
