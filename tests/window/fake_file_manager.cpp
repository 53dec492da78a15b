// A stand-in for the desktop's file manager on the session bus: owns
// org.freedesktop.FileManager1, records every item it is asked to show as
// one line "METHOD URI" in the file named on the command line, and prints
// "ready" once it holds the name. Ends on SIGTERM.

#include <cstdio>
#include <gio/gio.h>
#include <glib-unix.h>

namespace {

// GDBus checks incoming calls against this description before on_call sees them, so the argument
// types here and the format string there must change together.
constexpr const char* k_interface = R"xml(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
    <method name="ShowItemProperties">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)xml";

// Borrowed from argv and set before the main loop starts, so on_call can rely on it.
const char* g_record = nullptr;
GDBusNodeInfo* g_node = nullptr;

// Serves all three methods alike, since the method's name goes into the record. ShowItems with two
// URIs adds two lines, both starting with "ShowItems".
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // "as" allocates an iterator that must be freed below, while "&s" only points into the
    // parameters and must not be.
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    // Opened for appending and closed within each call, so earlier lines stay and the new ones are
    // written out before the caller gets its answer.
    if (FILE* out = std::fopen(g_record, "a")) {
        const gchar* uri = nullptr;
        while (g_variant_iter_loop(uris, "&s", &uri)) {
            std::fprintf(out, "%s %s\n", method, uri);
        }
        std::fclose(out);
    }
    g_variant_iter_free(uris);
    // An empty reply, as the methods declare no results. It also takes over the invocation, which
    // must not be used afterwards.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The property handlers are null because the interface declares no properties.
const GDBusInterfaceVTable k_vtable = {on_call, nullptr, nullptr, {}};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s RECORD-FILE\n", argv[0]);
        return 2;
    }
    g_record = argv[1];
    g_node = g_dbus_node_info_new_for_xml(k_interface, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // GLib runs this callback from the main loop and not inside the signal handler, so it may call
    // ordinary GLib functions.
    g_unix_signal_add(
        SIGTERM,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        loop);
    // The callbacks come in order: the object is registered once the bus is there, and "ready"
    // follows once the name is held, so whoever waits for "ready" finds the object in place.
    // Without queueing, a name that already has an owner leads straight to the last callback,
    // which ends the program with 1.
    g_bus_own_name(
        G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection* bus, const gchar*, gpointer) {
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                              g_node->interfaces[0], &k_vtable, nullptr, nullptr,
                                              nullptr);
        },
        [](GDBusConnection*, const gchar*, gpointer) {
            std::printf("ready\n");
            std::fflush(stdout);
        },
        [](GDBusConnection*, const gchar*, gpointer) {
            std::fprintf(stderr, "lost the file manager's name\n");
            std::_Exit(1);
        },
        nullptr, nullptr);
    g_main_loop_run(loop);
    return 0;
}
