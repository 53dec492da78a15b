#include "platform/gtk/gtk_shell.hpp"

#include "platform/assets.hpp"
#include "platform/gtk/bridge_script.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "platform/gtk/webkit_environment.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <libsoup/soup.h>
#include <mutex>
#include <optional>
#include <thread>
#include <webkit2/webkit2.h>

namespace twk {

namespace {

constexpr const char* k_scheme = "twk";
constexpr const char* k_origin = "twk://app/";
// Presses this close to the window's edge resize it: an undecorated window
// has no frame of its own to take hold of.
constexpr double k_resize_border = 4;

// The last button press on the view, kept for start_dragging.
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

bool is_own_uri(const char* uri) {
    if (uri == nullptr) {
        return false;
    }
    gchar* scheme = g_uri_parse_scheme(uri);
    const bool own = scheme != nullptr && g_ascii_strcasecmp(scheme, k_scheme) == 0;
    g_free(scheme);
    return own;
}

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Holds a script's reply (and the script context it answers in) until the
// command answers, however late. Created, used and freed on the main thread.
class PendingReply {
public:
    PendingReply(JSCValue* message, WebKitScriptMessageReply* reply)
        : m_context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))),
          m_reply(webkit_script_message_reply_ref(reply)) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(m_reply);
        g_object_unref(m_context);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void send(const Result<Json>& result) {
        const std::string text =
            result ? dump(Json{{"ok", *result}}) : dump(Json{{"err", result.error()}});
        JSCValue* value = jsc_value_new_string(m_context, text.c_str());
        webkit_script_message_reply_return_value(m_reply, value);
        g_object_unref(value);
    }

private:
    JSCContext* m_context;
    WebKitScriptMessageReply* m_reply;
};

void respond(WebKitURISchemeRequest* request, int status, const char* reason,
             std::string_view content_type, std::string body) {
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // The page's own requests (fetch) see the type only as a header.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Serves the embedded asset table: decompressed on request, typed by the
// extension, 404 for anything else.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* raw = webkit_uri_scheme_request_get_path(request);
    gchar* decoded = g_uri_unescape_string(raw != nullptr ? raw : "", nullptr);
    std::string path = decoded != nullptr ? decoded : "";
    g_free(decoded);
    if (path.empty() || path == "/") {
        path = "/index.html";
    }
    const EmbeddedAsset* asset = !usable_as_path(path) ? nullptr : find_asset(path);
    if (asset != nullptr) {
        if (auto body = decompress_asset(*asset)) {
            respond(request, 200, "OK", content_type_for(path), std::move(*body));
            return;
        }
    }
    respond(request, 404, "Not Found", "text/plain", "Not found");
}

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

enum class BrowserKey { reload, reload_from_origin, print, find, find_next, find_previous };

// With a layout chosen that types no Latin letter on a key (Cyrillic, Greek,
// ...), Ctrl+R still means the key that carries R in another of the user's
// layouts, as in browsers. 0 when no layout puts a Latin letter on that key.
guint latin_letter_of_key(const GdkEventKey* event) {
    GdkKeymapKey* keys = nullptr;
    guint* keyvals = nullptr;
    gint count = 0;
    guint letter = 0;
    if (gdk_keymap_get_entries_for_keycode(gdk_keymap_get_for_display(gdk_display_get_default()),
                                           event->hardware_keycode, &keys, &keyvals, &count)) {
        for (gint i = 0; i < count && letter == 0; ++i) {
            if (keys[i].level == 0 && keyvals[i] >= GDK_KEY_a && keyvals[i] <= GDK_KEY_z) {
                letter = keyvals[i];
            }
        }
        g_free(keys);
        g_free(keyvals);
    }
    return letter;
}

// The keys a browser keeps for its page that WebKitGTK leaves to its host.
// No zoom keys: the page is laid out for its own size.
std::optional<BrowserKey> browser_key(const GdkEventKey* event) {
    struct Binding {
        guint key;
        GdkModifierType modifiers;
        BrowserKey action;
    };
    static constexpr GdkModifierType none{};
    static constexpr Binding bindings[] = {
        {GDK_KEY_F5, none, BrowserKey::reload},
        {GDK_KEY_r, GDK_CONTROL_MASK, BrowserKey::reload},
        {GDK_KEY_F5, GDK_SHIFT_MASK, BrowserKey::reload_from_origin},
        {GDK_KEY_F5, GDK_CONTROL_MASK, BrowserKey::reload_from_origin},
        {GDK_KEY_r, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK),
         BrowserKey::reload_from_origin},
        {GDK_KEY_p, GDK_CONTROL_MASK, BrowserKey::print},
        {GDK_KEY_f, GDK_CONTROL_MASK, BrowserKey::find},
        {GDK_KEY_F3, none, BrowserKey::find_next},
        {GDK_KEY_F3, GDK_SHIFT_MASK, BrowserKey::find_previous},
    };
    // Caps Lock and Num Lock change nothing; Shift makes R upper case.
    const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    const guint typed = gdk_keyval_to_lower(event->keyval);
    const bool latin = typed >= GDK_KEY_a && typed <= GDK_KEY_z;
    for (const guint key : {typed, latin ? typed : latin_letter_of_key(event)}) {
        for (const Binding& binding : bindings) {
            if (binding.key == key && binding.modifiers == modifiers) {
                return binding.action;
            }
        }
    }
    return std::nullopt;
}

// Past this many the bar shows "1000+": marking more costs more than it tells.
constexpr guint k_max_matches = 1000;

// Find runs in a script world of its own, so the page's script never sees
// it, and marks matches with highlights, which paint whether or not the
// page's text can be selected and without compositing, where WebKit's own
// find draws nothing.
constexpr const char* k_find_world = "tarnwick-find";

// Searched afresh on every step, so a page that has changed since is
// searched as it is now. A match does not span elements.
constexpr const char* k_find_script = R"js(
const state = (globalThis.twkFind ??= {index: -1});
if (!text) {
  state.index = -1;
  CSS.highlights.delete("twk-find");
  CSS.highlights.delete("twk-find-current");
  return {index: 0, count: 0};
}
const pattern = new RegExp(text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), "giu");
const shown = new Map();
const isShown = (element) => {
  if (!shown.has(element)) {
    shown.set(element, !element.closest("script, style, noscript, template") &&
                           element.checkVisibility({visibilityProperty: true}));
  }
  return shown.get(element);
};
const ranges = [];
const walker = document.createTreeWalker(document.body ?? document.documentElement,
                                         NodeFilter.SHOW_TEXT);
for (let node; ranges.length < limit && (node = walker.nextNode());) {
  if (!node.parentElement || !isShown(node.parentElement)) {
    continue;
  }
  for (const match of node.data.matchAll(pattern)) {
    const range = new Range();
    range.setStart(node, match.index);
    range.setEnd(node, match.index + match[0].length);
    ranges.push(range);
    if (ranges.length >= limit) {
      break;
    }
  }
}
const count = ranges.length;
if (count === 0) {
  state.index = -1;
} else if (step === "next") {
  state.index = state.index < 0 ? 0 : (state.index + 1) % count;
} else if (step === "previous") {
  state.index = state.index < 0 ? count - 1 : (((state.index - 1) % count) + count) % count;
} else {
  state.index = 0;
}
CSS.highlights.delete("twk-find-current");
if (count === 0) {
  CSS.highlights.delete("twk-find");
  getSelection().removeAllRanges();
  return {index: 0, count: 0};
}
CSS.highlights.set("twk-find", new Highlight(...ranges));
const current = new Highlight(ranges[state.index]);
current.priority = 1;
CSS.highlights.set("twk-find-current", current);
ranges[state.index].startContainer.parentElement.scrollIntoView({block: "nearest"});
// As in a browser, the match is the page's selection, to copy from.
getSelection().removeAllRanges();
getSelection().addRange(ranges[state.index]);
return {index: state.index + 1, count, more: count >= limit};
)js";

constexpr const char* k_find_style =
    "::highlight(twk-find) { background-color: yellow; color: black; }\n"
    "::highlight(twk-find-current) { background-color: #ff9632; color: black; }\n";

// WebKit paints no highlight in text that cannot be selected, as most of
// the page's is; while the bar is open, its text can be.
constexpr const char* k_find_selectable_style =
    "* { -webkit-user-select: text !important; user-select: text !important; }\n";

// Which way a search goes from the match the bar stands on.
enum class FindStep { first, next, previous };

} // namespace

struct GtkShell::Impl {
    std::thread::id main_thread = std::this_thread::get_id();

    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    bool drain_scheduled = false;

    std::optional<int> exit_code;
    std::atomic<bool> window_open{false};
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WindowConfig config;
    InvokeHandler invoke;
    Press last_press;
    std::optional<GdkWindowEdge> resize_cursor;
    std::optional<bool> asked_maximized;
    GtkWidget* print_dialog = nullptr;
    std::unique_ptr<GtkDesktop> desktop;

    GtkWidget* find_bar = nullptr;
    GtkWidget* find_entry = nullptr;
    GtkWidget* find_label = nullptr;
    std::string find_text;
    WebKitUserStyleSheet* find_selectable = nullptr;

    bool on_main() const { return std::this_thread::get_id() == main_thread; }
    bool resizable_now() const {
        GdkWindow* gdk = gtk_widget_get_window(window);
        if (gdk == nullptr) {
            return false;
        }
        return (gdk_window_get_state(gdk) &
                (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0;
    }

    static gboolean drain(gpointer data);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer data);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static gboolean on_button_press(GtkWidget* view, GdkEventButton* event, gpointer data);
    static gboolean on_motion(GtkWidget* view, GdkEventMotion* event, gpointer data);
    static gboolean on_key_left_by_page(GtkWidget*, GdkEventKey* event, gpointer data);
    static gboolean on_find_key(GtkWidget*, GdkEventKey* event, gpointer data);
    static void on_find_changed(GtkSearchEntry*, gpointer data);
    static void on_find_activate(GtkEntry*, gpointer data);
    static void on_find_stop(GtkSearchEntry*, gpointer data);
    static void on_find_answer(GObject* source, GAsyncResult* result, gpointer data);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static void on_print_response(GtkDialog* dialog, gint response, gpointer data);
    static void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data);
    static void on_view_close(WebKitWebView*, gpointer data);
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                          gpointer);
    static void on_destroy(GtkWidget*, gpointer data);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
    // Queues `fn` for the main thread, after what is already queued; any thread.
    void post(std::function<void()> fn);
    void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
    Result<Json> window_operation(const std::string& op);
    void start_dragging();
    void print_page();
    void browser_action(BrowserKey key);
    GtkWidget* create_find_bar();
    void open_find_bar();
    void close_find_bar();
    void give_back_text_box();
    void find(FindStep step);
    void run_find_script(const std::string& text, FindStep step);
    void show_find_count(guint index, guint count, bool more);
    void create_view();
    void create_window();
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

void GtkShell::Impl::start_dragging() {
    if (!last_press || window == nullptr) {
        return;
    }
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk == nullptr) {
        return;
    }
    // The press may be over by the time its message arrives; a move started
    // then would wait for a release that never comes.
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdk)));
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
    const GdkEventButton& press = last_press.button();
    const guint button = press.button;
    if (button < 1 || button > 5 || (mask & (GDK_BUTTON1_MASK << (button - 1))) == 0) {
        return;
    }
    gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(button),
                               static_cast<gint>(press.x_root), static_cast<gint>(press.y_root),
                               press.time);
    // The window manager takes the pointer and the page never sees the
    // release; without one it would go on treating moves as a drag.
    GdkEvent* release = gdk_event_copy(last_press.event());
    release->type = GDK_BUTTON_RELEASE;
    release->button.state |= GDK_BUTTON1_MASK << (button - 1);
    gtk_widget_event(GTK_WIDGET(view), release);
    gdk_event_free(release);
}

Result<Json> GtkShell::Impl::window_operation(const std::string& op) {
    GtkWindow* w = GTK_WINDOW(window);
    if (op == "minimize") {
        gtk_window_iconify(w);
    } else if (op == "toggle_maximize") {
        // The window manager confirms a change a moment later; a second
        // toggle before then goes by what was asked last.
        const bool maximized = asked_maximized.value_or(gtk_window_is_maximized(w));
        asked_maximized = !maximized;
        if (maximized) {
            gtk_window_unmaximize(w);
        } else {
            gtk_window_maximize(w);
        }
    } else if (op == "close") {
        // After the answer has gone out.
        post([this] {
            if (window != nullptr) {
                gtk_window_close(GTK_WINDOW(window));
            }
        });
    } else if (op == "start_dragging") {
        start_dragging();
    } else {
        return error("Window operation " + op + " is not allowed");
    }
    return Json(nullptr);
}

void GtkShell::Impl::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto* pending = new PendingReply(value, reply);
    auto answer_now = [pending](const Result<Json>& result) {
        pending->send(result);
        delete pending;
    };
    if (!is_own_uri(webkit_web_view_get_uri(view))) {
        answer_now(error("Only the program's own pages reach the program"));
        return;
    }
    Json message;
    if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        try {
            message = parse_json_text(text);
        } catch (const Json::exception&) {
            message = nullptr;
        }
        g_free(text);
    }
    if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
        answer_now(error("unreadable message"));
        return;
    }
    const std::string kind = message["kind"].get<std::string>();
    if (kind == "window") {
        const auto op = message.find("op");
        answer_now(window_operation(op != message.end() && op->is_string() ? op->get<std::string>()
                                                                           : std::string()));
        return;
    }
    if (kind != "invoke" || !message.contains("name") || !message["name"].is_string()) {
        answer_now(error("unreadable message"));
        return;
    }
    std::string name = message["name"].get<std::string>();
    // Commands answer from any thread; the reply goes out on the main thread.
    Call::Responder responder = [this, pending](Result<Json> result) {
        auto deliver = [pending, result = std::move(result)] {
            pending->send(result);
            delete pending;
        };
        if (on_main()) {
            deliver();
        } else {
            post(std::move(deliver));
        }
    };
    const auto bytes = message.find("bytes");
    const auto args = message.find("args");
    Call call =
        bytes != message.end() && *bytes == true
            ? Call::with_bytes_payload(name, std::move(responder))
            : Call(name, args != message.end() ? *args : Json::object(), std::move(responder));
    // No exception may cross GTK's C frames; a command that throws fails.
    try {
        if (!invoke || !invoke(call)) {
            call.fail("Command " + name + " not found");
        }
    } catch (const std::exception& e) {
        call.fail(e.what());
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

gboolean GtkShell::Impl::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                           WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<Impl*>(data)->handle_message(value, reply);
    return TRUE;
}

// Only our own pages load: a link elsewhere is not followed, a link or file
// dropped outside the link box does not replace the page, and no second
// window is ever made.
gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (is_own_uri(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

GtkWidget* GtkShell::Impl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// Presses are remembered for start_dragging, which needs the button and
// where it went down; a press on the window's edge resizes it.
gboolean GtkShell::Impl::on_button_press(GtkWidget* view, GdkEventButton* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (event->type != GDK_BUTTON_PRESS) {
        return FALSE;
    }
    impl->last_press = Press(event);
    if (event->button != GDK_BUTTON_PRIMARY || !impl->resizable_now()) {
        return FALSE;
    }
    const auto edge = edge_at(view, event->x, event->y);
    if (!edge) {
        return FALSE;
    }
    gtk_window_begin_resize_drag(GTK_WINDOW(impl->window), *edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                 event->time);
    return TRUE;
}

gboolean GtkShell::Impl::on_motion(GtkWidget* view, GdkEventMotion* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    GdkWindow* gdk = gtk_widget_get_window(view);
    std::optional<GdkWindowEdge> edge;
    if (impl->resizable_now() && (event->state & GDK_BUTTON1_MASK) == 0) {
        edge = edge_at(view, event->x, event->y);
    }
    if (edge) {
        if (impl->resize_cursor != edge) {
            GdkCursor* cursor =
                gdk_cursor_new_from_name(gdk_window_get_display(gdk), edge_cursor(*edge));
            gdk_window_set_cursor(gdk, cursor);
            if (cursor != nullptr) {
                g_object_unref(cursor);
            }
            impl->resize_cursor = edge;
        }
        return TRUE;
    }
    if (impl->resize_cursor) {
        // Back to the arrow; the page sets its own cursor on its next change.
        gdk_window_set_cursor(gdk, nullptr);
        impl->resize_cursor.reset();
    }
    return FALSE;
}

// The view hands a key on only when the page has not taken it (a text box
// takes Ctrl+A but not Ctrl+R), so the page may claim these keys, as in a
// browser.
gboolean GtkShell::Impl::on_key_left_by_page(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (const auto key = browser_key(event)) {
        impl->browser_action(*key);
        return TRUE;
    }
    const bool plain = (event->state & gtk_accelerator_get_default_mod_mask()) == 0;
    if (event->keyval == GDK_KEY_Escape && plain && gtk_widget_get_visible(impl->find_bar)) {
        impl->close_find_bar();
        return TRUE;
    }
    return FALSE;
}

void GtkShell::Impl::browser_action(BrowserKey key) {
    switch (key) {
    case BrowserKey::reload:
        webkit_web_view_reload(view);
        break;
    case BrowserKey::reload_from_origin:
        webkit_web_view_reload_bypass_cache(view);
        break;
    case BrowserKey::print:
        print_page();
        break;
    case BrowserKey::find:
        open_find_bar();
        break;
    case BrowserKey::find_next:
    case BrowserKey::find_previous:
        if (!gtk_widget_get_visible(find_bar)) {
            open_find_bar();
        } else {
            find(key == BrowserKey::find_next ? FindStep::next : FindStep::previous);
        }
        break;
    }
}

// The find bar sits at the bottom right, clear of the page's title bar and
// its buttons; GTK's theme draws it.
GtkWidget* GtkShell::Impl::create_find_bar() {
    find_entry = gtk_search_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(find_entry), 22);
    find_label = gtk_label_new("");
    gtk_label_set_width_chars(GTK_LABEL(find_label), 11);
    gtk_style_context_add_class(gtk_widget_get_style_context(find_label), "dim-label");
    GtkWidget* previous = gtk_button_new_from_icon_name("go-up-symbolic", GTK_ICON_SIZE_BUTTON);
    GtkWidget* next = gtk_button_new_from_icon_name("go-down-symbolic", GTK_ICON_SIZE_BUTTON);
    GtkWidget* close = gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_BUTTON);
    gtk_widget_set_tooltip_text(previous, "Previous match (Shift+F3)");
    gtk_widget_set_tooltip_text(next, "Next match (F3)");
    gtk_widget_set_tooltip_text(close, "Close (Escape)");
    for (GtkWidget* button : {previous, next, close}) {
        gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
        gtk_widget_set_can_focus(button, FALSE);
    }

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    g_object_set(row, "margin", 6, nullptr);
    gtk_box_pack_start(GTK_BOX(row), find_entry, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), find_label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), previous, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), next, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), close, FALSE, FALSE, 0);

    find_bar = gtk_frame_new(nullptr);
    gtk_style_context_add_class(gtk_widget_get_style_context(find_bar), "background");
    gtk_container_add(GTK_CONTAINER(find_bar), row);
    gtk_widget_set_halign(find_bar, GTK_ALIGN_END);
    gtk_widget_set_valign(find_bar, GTK_ALIGN_END);
    g_object_set(find_bar, "margin", 12, nullptr);
    gtk_widget_show_all(row);
    gtk_widget_set_no_show_all(find_bar, TRUE);

    g_signal_connect(find_entry, "key-press-event", G_CALLBACK(&Impl::on_find_key), this);
    g_signal_connect(find_entry, "search-changed", G_CALLBACK(&Impl::on_find_changed), this);
    g_signal_connect(find_entry, "activate", G_CALLBACK(&Impl::on_find_activate), this);
    g_signal_connect(find_entry, "stop-search", G_CALLBACK(&Impl::on_find_stop), this);
    g_signal_connect_swapped(previous, "clicked",
                             G_CALLBACK(+[](Impl* impl) { impl->find(FindStep::previous); }), this);
    g_signal_connect_swapped(next, "clicked",
                             G_CALLBACK(+[](Impl* impl) { impl->find(FindStep::next); }), this);
    g_signal_connect_swapped(close, "clicked",
                             G_CALLBACK(+[](Impl* impl) { impl->close_find_bar(); }), this);

    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    return find_bar;
}

// Opened again, the bar holds what it last searched for, selected so that
// typing replaces it and Enter or F3 searches for it again. It does not
// search at once: the match would take the desktop's primary selection, and
// with it the entry's selection.
void GtkShell::Impl::open_find_bar() {
    if (!gtk_widget_get_visible(find_bar)) {
        webkit_user_content_manager_add_style_sheet(webkit_web_view_get_user_content_manager(view),
                                                    find_selectable);
    }
    gtk_widget_show(find_bar);
    gtk_widget_grab_focus(find_entry);
    gtk_editable_select_region(GTK_EDITABLE(find_entry), 0, -1);
}

void GtkShell::Impl::close_find_bar() {
    const bool had_keyboard = gtk_widget_has_focus(find_entry);
    find_text.clear();
    run_find_script("", FindStep::first);
    webkit_user_content_manager_remove_style_sheet(webkit_web_view_get_user_content_manager(view),
                                                   find_selectable);
    gtk_label_set_text(GTK_LABEL(find_label), "");
    gtk_widget_hide(find_bar);
    if (had_keyboard) {
        gtk_widget_grab_focus(GTK_WIDGET(view));
        give_back_text_box();
    }
}

// A found match becomes the page's selection and takes it out of the text
// box that has the keyboard, where typing would then go nowhere; the box
// takes its own selection back, again once the page has the focus, which
// may reach it after this script. A block: the script runs more than once.
void GtkShell::Impl::give_back_text_box() {
    static constexpr const char* script =
        "{"
        "const give = () => {"
        "  const box = document.activeElement;"
        "  if (box instanceof HTMLInputElement || box instanceof HTMLTextAreaElement) {"
        "    box.setSelectionRange(box.selectionStart, box.selectionEnd, box.selectionDirection);"
        "  }"
        "};"
        "give();"
        "if (!document.hasFocus()) {"
        "  addEventListener('focus', give, {once: true});"
        "}"
        "}";
    webkit_web_view_evaluate_javascript(view, script, -1, k_find_world, nullptr, nullptr, nullptr,
                                        nullptr);
}

// A changed text starts over from the first match; the same text steps on.
void GtkShell::Impl::find(FindStep step) {
    const std::string text = gtk_entry_get_text(GTK_ENTRY(find_entry));
    if (text != find_text) {
        step = FindStep::first;
    }
    find_text = text;
    if (text.empty()) {
        gtk_label_set_text(GTK_LABEL(find_label), "");
    }
    run_find_script(text, step);
}

// Empty text clears the marks.
void GtkShell::Impl::run_find_script(const std::string& text, FindStep step) {
    const char* way = step == FindStep::next       ? "next"
                      : step == FindStep::previous ? "previous"
                                                   : "first";
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "text", "s", text.c_str());
    g_variant_dict_insert(&args, "step", "s", way);
    g_variant_dict_insert(&args, "limit", "u", k_max_matches);
    webkit_web_view_call_async_javascript_function(view, k_find_script, -1,
                                                   g_variant_dict_end(&args), k_find_world, nullptr,
                                                   nullptr, &Impl::on_find_answer, this);
}

// Answers come in the order asked; one that comes after the bar closed or
// its text was cleared has nothing left to show.
void GtkShell::Impl::on_find_answer(GObject* source, GAsyncResult* result, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (value == nullptr) {
        g_warning("find on the page failed: %s", error->message);
        g_error_free(error);
        return;
    }
    if (!impl->find_text.empty() && jsc_value_is_object(value)) {
        const auto number = [value](const char* name) {
            JSCValue* property = jsc_value_object_get_property(value, name);
            const int32_t n = jsc_value_is_number(property) ? jsc_value_to_int32(property) : 0;
            g_object_unref(property);
            return n < 0 ? 0U : static_cast<guint>(n);
        };
        JSCValue* more = jsc_value_object_get_property(value, "more");
        impl->show_find_count(number("index"), number("count"), jsc_value_to_boolean(more));
        g_object_unref(more);
    }
    g_object_unref(value);
}

void GtkShell::Impl::show_find_count(guint index, guint count, bool more) {
    if (count == 0) {
        gtk_label_set_text(GTK_LABEL(find_label), "No matches");
        return;
    }
    const std::string label =
        std::to_string(index) + " of " + std::to_string(count) + (more ? "+" : "");
    gtk_label_set_text(GTK_LABEL(find_label), label.c_str());
}

// In the bar the same keys work as on the page; Shift+Enter goes back.
gboolean GtkShell::Impl::on_find_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (const auto key = browser_key(event)) {
        impl->browser_action(*key);
        return TRUE;
    }
    const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    const bool enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter ||
                       event->keyval == GDK_KEY_ISO_Enter;
    if (enter && modifiers == GDK_SHIFT_MASK) {
        impl->find(FindStep::previous);
        return TRUE;
    }
    return FALSE;
}

// Enter may have searched for this text already, before the entry's pause
// after typing ran out.
void GtkShell::Impl::on_find_changed(GtkSearchEntry* entry, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->find_text.empty() || impl->find_text != gtk_entry_get_text(GTK_ENTRY(entry))) {
        impl->find(FindStep::first);
    }
}

void GtkShell::Impl::on_find_activate(GtkEntry*, gpointer data) {
    static_cast<Impl*>(data)->find(FindStep::next);
}

void GtkShell::Impl::on_find_stop(GtkSearchEntry*, gpointer data) {
    static_cast<Impl*>(data)->close_find_bar();
}

// The matches belong to the page that is going away.
void GtkShell::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED && gtk_widget_get_visible(impl->find_bar)) {
        impl->close_find_bar();
    }
}

// WebKit's own print dialog waits in a main loop of its own, under which the
// window could be destroyed; this one answers through a signal instead.
void GtkShell::Impl::print_page() {
    if (print_dialog != nullptr) {
        return;
    }
    print_dialog = gtk_print_unix_dialog_new(nullptr, GTK_WINDOW(window));
    GtkPrintUnixDialog* dialog = GTK_PRINT_UNIX_DIALOG(print_dialog);
    // What WebKit lays out itself when it prints a page.
    gtk_print_unix_dialog_set_manual_capabilities(
        dialog, static_cast<GtkPrintCapabilities>(
                    GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_COPIES |
                    GTK_PRINT_CAPABILITY_COLLATE | GTK_PRINT_CAPABILITY_REVERSE |
                    GTK_PRINT_CAPABILITY_SCALE | GTK_PRINT_CAPABILITY_NUMBER_UP |
                    GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT));
    gtk_print_unix_dialog_set_embed_page_setup(dialog, TRUE);
    // GTK's print-to-file choice fails on a dialog without settings.
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_unix_dialog_set_settings(dialog, settings);
    g_object_unref(settings);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(&Impl::on_print_response), this);
    g_signal_connect(dialog, "destroy", G_CALLBACK(gtk_widget_destroyed), &print_dialog);
    gtk_widget_show(print_dialog);
}

void GtkShell::Impl::on_print_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    auto* print = GTK_PRINT_UNIX_DIALOG(dialog);
    GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(print);
    if (response == GTK_RESPONSE_OK && printer != nullptr && impl->view != nullptr) {
        GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(print);
        gtk_print_settings_set_printer(settings, gtk_printer_get_name(printer));
        WebKitPrintOperation* operation = webkit_print_operation_new(impl->view);
        webkit_print_operation_set_print_settings(operation, settings);
        webkit_print_operation_set_page_setup(operation,
                                              gtk_print_unix_dialog_get_page_setup(print));
        g_signal_connect(operation, "failed", G_CALLBACK(&Impl::on_print_failed), impl);
        webkit_print_operation_print(operation);
        g_object_unref(operation);
        g_object_unref(settings);
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The print dialog has closed by the time printing fails (a file that
// cannot be written, a printer gone), and GTK tells no one.
void GtkShell::Impl::on_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->window == nullptr) {
        return;
    }
    GtkWidget* message = gtk_message_dialog_new(
        GTK_WINDOW(impl->window),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "The page could not be printed");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(message), "%s", error->message);
    gtk_window_set_title(GTK_WINDOW(message), "Printing failed");
    g_signal_connect(message, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(message);
}

// A crashed page process leaves an empty window; the page starts again (its
// own state is lost, as on a reload, but the program's is not).
void GtkShell::Impl::on_web_process_terminated(WebKitWebView* view,
                                               WebKitWebProcessTerminationReason reason, gpointer) {
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        webkit_web_view_reload(view);
    }
}

void GtkShell::Impl::on_view_close(WebKitWebView*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->window != nullptr) {
        gtk_widget_destroy(impl->window);
    }
}

gboolean GtkShell::Impl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (impl->asked_maximized == maximized) {
        impl->asked_maximized.reset();
    }
    return FALSE;
}

void GtkShell::Impl::on_destroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->window_open = false;
    impl->window = nullptr;
    impl->view = nullptr;
    if (impl->find_selectable != nullptr) {
        webkit_user_style_sheet_unref(impl->find_selectable);
        impl->find_selectable = nullptr;
    }
    gtk_main_quit();
}

GtkShell::GtkShell() : m_impl(std::make_unique<Impl>()) {}

GtkShell::~GtkShell() = default;

void GtkShell::prepare_process() {
    prepare_webkit_environment();
}

Status GtkShell::open_display(const WindowConfig& config) {
    // Before the display opens: GDK takes the window class from it.
    g_set_prgname(config.automation_name.c_str());
    g_set_application_name(config.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        return error("cannot open a display (no DISPLAY or WAYLAND_DISPLAY); "
                     "tarnwick-headless runs the program without one");
    }
    return {};
}

// The web view with the bridge, our own scheme and the shell's handlers.
void GtkShell::Impl::create_view() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, k_scheme, &serve_asset, nullptr, nullptr);
    if (config.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started),
                         this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const gchar* own_pages[] = {"twk://*/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(k_bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    WebKitUserStyleSheet* find_style =
        webkit_user_style_sheet_new(k_find_style, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_STYLE_LEVEL_USER, own_pages, nullptr);
    webkit_user_content_manager_add_style_sheet(content, find_style);
    webkit_user_style_sheet_unref(find_style);
    find_selectable =
        webkit_user_style_sheet_new(k_find_selectable_style, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_STYLE_LEVEL_USER, own_pages, nullptr);
    const std::string message_signal =
        std::string("script-message-with-reply-received::") + k_bridge_handler;
    g_signal_connect(content, message_signal.c_str(), G_CALLBACK(&Impl::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, k_bridge_handler, nullptr);

    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                     "is-controlled-by-automation", config.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    GtkWidget* widget = GTK_WIDGET(view);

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

    g_signal_connect(widget, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), nullptr);
    g_signal_connect(widget, "create", G_CALLBACK(&Impl::on_create), nullptr);
    gtk_widget_add_events(widget, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
    g_signal_connect(widget, "button-press-event", G_CALLBACK(&Impl::on_button_press), this);
    g_signal_connect(widget, "motion-notify-event", G_CALLBACK(&Impl::on_motion), this);
    g_signal_connect_after(widget, "key-press-event", G_CALLBACK(&Impl::on_key_left_by_page), this);
    g_signal_connect(widget, "close", G_CALLBACK(&Impl::on_view_close), this);
    g_signal_connect(widget, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated),
                     nullptr);
}

// The undecorated top-level window around the view.
void GtkShell::Impl::create_window() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* top = GTK_WINDOW(window);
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
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), create_find_bar());
    gtk_container_add(GTK_CONTAINER(top), overlay);
    g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&Impl::on_window_state), this);
    desktop = std::make_unique<GtkDesktop>(top);
}

int GtkShell::run(const WindowConfig& config, SetupHook setup, InvokeHandler invoke) {
    Impl* impl = m_impl.get();
    impl->config = config;
    impl->invoke = std::move(invoke);
    impl->create_view();
    // The load starts the page's process, the slowest part of the start: the
    // window is made while that process loads its libraries.
    webkit_web_view_load_uri(impl->view, (std::string(k_origin) + config.page).c_str());
    impl->create_window();
    gtk_widget_show_all(impl->window);
    gtk_window_present(GTK_WINDOW(impl->window));
    impl->window_open = true;

    setup();
    if (!impl->exit_code) {
        gtk_main();
    }
    return impl->exit_code.value_or(0);
}

Status GtkShell::emit(std::string_view event, std::string payload) {
    const Json detail = Json::array({std::string(event), std::move(payload)});
    std::string script = std::string("window.dispatchEvent(new CustomEvent(\"") + k_bridge_event +
                         "\",{detail:" + dump(detail) + "}));";
    Impl* impl = m_impl.get();
    run_on_main([impl, script = std::move(script)] {
        if (impl->view != nullptr) {
            webkit_web_view_evaluate_javascript(impl->view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    });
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
        if (impl->window != nullptr) {
            gtk_widget_destroy(impl->window);
        }
    });
}

bool GtkShell::set_window_title(std::string_view title) {
    if (!m_impl->window_open) {
        return false;
    }
    Impl* impl = m_impl.get();
    auto apply = [impl, title = std::string(title)] {
        if (impl->window != nullptr) {
            gtk_window_set_title(GTK_WINDOW(impl->window), title.c_str());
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
