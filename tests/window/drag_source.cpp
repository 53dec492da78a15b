// Something to drag from, as a browser or a file manager offers it: a small
// window whose face starts a drag of what the command line gives,
//   drag_source [--uris LIST] [--text TEXT]
// --uris offers text/uri-list (LIST as given, one address a line), --text
// the usual plain-text targets. Prints "ready X Y" (the face's centre on the
// screen) once shown, and "end" when a drag is over. Ends on SIGTERM.

#include <cstdio>
#include <cstring>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <string>

namespace {

enum Offer : guint { k_uris = 1, k_text = 2 };

std::string g_uris;
std::string g_text;

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer) {
    if (info == k_uris) {
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                               reinterpret_cast<const guchar*>(g_uris.data()),
                               static_cast<gint>(g_uris.size()));
    } else {
        gtk_selection_data_set_text(data, g_text.c_str(), static_cast<gint>(g_text.size()));
    }
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer) {
    std::printf("end\n");
    std::fflush(stdout);
}

gboolean on_mapped(GtkWidget* face, GdkEvent*, gpointer) {
    // Shown, and placed where the window manager put it.
    gint x = 0;
    gint y = 0;
    gdk_window_get_origin(gtk_widget_get_window(face), &x, &y);
    GtkAllocation size;
    gtk_widget_get_allocation(face, &size);
    std::printf("ready %d %d\n", x + size.x + size.width / 2, y + size.y + size.height / 2);
    std::fflush(stdout);
    return FALSE;
}

gboolean on_term(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    bool uris = false;
    bool text = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--uris") == 0) {
            g_uris = argv[i + 1];
            uris = true;
        } else if (std::strcmp(argv[i], "--text") == 0) {
            g_text = argv[i + 1];
            text = true;
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (!uris && !text) {
        std::fprintf(stderr, "usage: drag_source [--uris LIST] [--text TEXT]\n");
        return 2;
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 160, 100);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    GtkWidget* face = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(face), gtk_label_new("drag me"));
    gtk_container_add(GTK_CONTAINER(window), face);

    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    if (uris) {
        gtk_target_list_add(targets, gdk_atom_intern_static_string("text/uri-list"), 0, k_uris);
    }
    if (text) {
        gtk_target_list_add_text_targets(targets, k_text);
    }
    gtk_drag_source_set(
        face, GDK_BUTTON1_MASK, nullptr, 0,
        static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    gtk_drag_source_set_target_list(face, targets);
    gtk_target_list_unref(targets);
    g_signal_connect(face, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
    g_signal_connect(face, "drag-end", G_CALLBACK(on_drag_end), nullptr);
    g_signal_connect(face, "map-event", G_CALLBACK(on_mapped), nullptr);
    gtk_widget_add_events(face, GDK_STRUCTURE_MASK);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_unix_signal_add(SIGTERM, on_term, nullptr);

    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
