/*
 * Hands folder picking, clipboard reads and the opening or showing of files and links to the
 * desktop through GTK, GIO and the session bus. Each request returns before its outcome is known,
 * and the callbacks need a running main loop. State that must outlive the call travels as a heap
 * object in the callback's data pointer, and a later callback takes it back and frees it. Opening
 * ends in launch_default; showing an item asks the bus, then the file manager, and falls back to
 * launch_default with a folder when either fails.
 */
#include "platform/gtk/gtk_desktop.hpp"

#include "platform/gtk/webkit_environment.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <memory>
#include <sys/stat.h>

namespace twk {

namespace {

constexpr const char* k_folder_dialog_title = "Save videos to";
// The clipboard owner is another program; one that never answers must not
// leave the command waiting.
constexpr guint k_clipboard_wait_ms = 2000;
// Long enough for a file manager to be started by the bus.
constexpr int k_show_items_wait_ms = 10000;

// An empty or unusable path answers false before stat sees it. stat follows symbolic links, so a
// link to a folder counts as one.
bool is_folder(const std::string& path) {
    struct stat info {};
    return !path.empty() && !!usable_as_path(path) && ::stat(path.c_str(), &info) == 0 &&
           S_ISDIR(info.st_mode);
}

// The caller owns the returned reference. Null when there is no display, which launch_default
// passes on as "no context".
GAppLaunchContext* launch_context() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return nullptr;
    }
    GAppLaunchContext* context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
    keep_webkit_environment_private(context);
    return context;
}

// The desktop's default handler for a URI; failures (no handler, a missing
// file) are ignored, as the commands answer null either way.
void launch_default(const std::string& uri) {
    GAppLaunchContext* context = launch_context();
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), context, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
                g_debug("no default handler: %s", error->message);
                g_error_free(error);
            }
        },
        nullptr);
    // GIO keeps its own reference for the launch still under way, so ours can go now.
    if (context != nullptr) {
        g_object_unref(context);
    }
}

std::string file_uri(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    std::string out = uri;
    g_free(uri);
    g_object_unref(file);
    return out;
}

// One clipboard read, answered once by whichever comes first, the text or the timer. If the timer
// fires at 2000 ms, the caller gets nullopt, and text arriving later finds `answered` set and is
// dropped.
struct ClipboardRead {
    Desktop::TextCallback done;
    bool answered = false;
    guint timer = 0;

    void answer(std::optional<std::string> text) {
        if (answered) {
            return;
        }
        answered = true;
        // Still set only when the clipboard answered first; the timer must then go, as it points
        // at a read about to be freed.
        if (timer != 0) {
            g_source_remove(timer);
            timer = 0;
        }
        done(std::move(text));
    }
};

struct ShowItems {
    std::string uri;
    std::string fallback;
};

void show_items_on_bus(std::unique_ptr<ShowItems> request, GDBusConnection* bus) {
    // g_variant_new copies the strings, so this local array need not outlive the call; the request
    // itself goes on to the reply, which may need its fallback.
    const gchar* uris[] = {request->uri.c_str(), nullptr};
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, k_show_items_wait_ms, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<ShowItems> request(static_cast<ShowItems*>(data));
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            // The reply's content does not matter: having one means the file manager took the
            // call.
            if (reply != nullptr) {
                g_variant_unref(reply);
                return;
            }
            g_debug("no file manager answered: %s", error->message);
            g_error_free(error);
            launch_default(file_uri(request->fallback));
        },
        request.release());
}

} // namespace

void GtkDesktop::pick_folder(const std::string& start, TextCallback done) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        k_folder_dialog_title, m_parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", nullptr);
    // Not modal: the window and its other commands stay live while it is open.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    // Any other start leaves the choice of first folder to the dialog.
    if (is_folder(start)) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    }
    // Freed by the response handler, after it has called it.
    auto* pending = new TextCallback(std::move(done));
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            std::unique_ptr<TextCallback> done(static_cast<TextCallback*>(data));
            std::optional<std::string> folder;
            // Cancelling or closing the dialog leaves `folder` empty, so the caller still gets its
            // answer.
            if (response == GTK_RESPONSE_ACCEPT) {
                if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                    folder = to_valid_utf8(name);
                    g_free(name);
                }
            }
            // Drops the reference pick_folder created. The folder's name has to be read before
            // this.
            g_object_unref(dialog);
            (*done)(std::move(folder));
        }),
        pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkDesktop::clipboard_text(TextCallback done) {
    auto* read = new ClipboardRead{std::move(done)};
    // Two owners of the read: the clipboard's answer and the timer. The one
    // that comes second frees it.
    read->timer = g_timeout_add(
        k_clipboard_wait_ms,
        [](gpointer data) -> gboolean {
            auto* read = static_cast<ClipboardRead*>(data);
            // Returning G_SOURCE_REMOVE ends this source, so answer() must not remove it as well.
            read->timer = 0;
            read->answer(std::nullopt);
            return G_SOURCE_REMOVE;
        },
        read);
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
            // Frees the read in either order, even when the timer has already answered; the
            // timer's callback therefore leaves it alive.
            std::unique_ptr<ClipboardRead> read(static_cast<ClipboardRead*>(data));
            // GTK hands over a C string, so the text already ends at its
            // first zero character.
            read->answer(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
        },
        read);
}

void GtkDesktop::open_path(const std::string& path) {
    if (path.empty() || !usable_as_path(path)) {
        return;
    }
    launch_default(file_uri(path));
}

void GtkDesktop::show_item(const std::string& path, const std::string& fallback_folder) {
    // The fallback is checked up front too, since it is only used later, in callbacks that cannot
    // refuse it.
    if (path.empty() || !usable_as_path(path) || !usable_as_path(fallback_folder)) {
        return;
    }
    auto request = std::make_unique<ShowItems>(ShowItems{file_uri(path), fallback_folder});
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<ShowItems> request(static_cast<ShowItems*>(data));
            GError* error = nullptr;
            GDBusConnection* bus = g_bus_get_finish(result, &error);
            if (bus == nullptr) {
                g_debug("no session bus: %s", error->message);
                g_error_free(error);
                launch_default(file_uri(request->fallback));
                return;
            }
            show_items_on_bus(std::move(request), bus);
            // The pending call holds its own reference to the connection.
            g_object_unref(bus);
        },
        request.release());
}

void GtkDesktop::open_url(const std::string& url) {
    if (!usable_as_path(url)) {
        return;
    }
    // Already a URI, so unlike a path it skips file_uri.
    launch_default(url);
}

} // namespace twk
