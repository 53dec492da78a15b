// The guard of what the view shows: the navigation policy that lets only the
// page itself load, the refusal of new windows, and the way back to the page
// after a stray or failed load or the end of the page's process.

#include "platform/gtk/page_guard.hpp"

#include <array>
#include <cstring>
#include <utility>

namespace twk {

namespace {

using namespace std::chrono_literals;

// The pauses before each try to bring back a page whose process ended, one
// try per end in a row; a page that ends once more is not tried again
// unasked, so that a page that always crashes does not keep the machine busy.
constexpr std::array k_recovery_pauses{250ms, 1000ms, 4000ms};
// A page that ran this long after it loaded ended on its own, not from
// its start: its next end counts as the first in a row.
constexpr auto k_ran_a_while = 10s;

constexpr gint k_response_close = 1;
constexpr gint k_response_try_again = 2;

} // namespace

PageGuard::PageGuard(WebKitWebView* view, std::string page)
    : m_view(view), m_page(std::move(page)) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(&PageGuard::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&PageGuard::on_create), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(&PageGuard::on_load_changed), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(&PageGuard::on_load_failed), this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(&PageGuard::on_web_process_terminated), this);
    g_signal_connect(view, "destroy", G_CALLBACK(&PageGuard::on_view_destroyed), this);
}

PageGuard::~PageGuard() {
    cancel_recovery();
    if (m_stopped_dialog != nullptr) {
        gtk_widget_destroy(m_stopped_dialog);
    }
}

void PageGuard::load_page() {
    m_page_asked = true;
    webkit_web_view_load_uri(m_view, m_page.c_str());
}

// A reload of what the view shows is the page's only when the view shows the
// page; after its process ended, WebKit makes it a new load that the policy
// would take for a stray one.
void PageGuard::reload(bool from_origin) {
    cancel_recovery();
    m_ends_in_a_row = 0;
    if (m_process_ended || !is_page(webkit_web_view_get_uri(m_view))) {
        load_page();
    } else if (from_origin) {
        webkit_web_view_reload_bypass_cache(m_view);
    } else {
        webkit_web_view_reload(m_view);
    }
}

// A script or a dropped address can move the view to another place in the
// page (`#...`): WebKit moves there even when the policy refuses it.
bool PageGuard::is_page(const char* uri) const {
    return uri != nullptr && std::strncmp(uri, m_page.c_str(), m_page.size()) == 0 &&
           (uri[m_page.size()] == '\0' || uri[m_page.size()] == '#');
}

// The page loads when the shell asks for it (at start, after a stray load
// or the end of its process) and on a reload; nothing else does. A link or file dropped on the
// view, a link followed, an address set by script: each would replace the
// page, or load it afresh and lose what it shows, such as the job rows.
bool PageGuard::allows(WebKitNavigationAction* action) {
    if (!is_page(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
        return false;
    }
    return std::exchange(m_page_asked, false) ||
           webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD;
}

gboolean PageGuard::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
    auto* guard = static_cast<PageGuard*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        guard->allows(webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision)))) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

GtkWidget* PageGuard::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

void PageGuard::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* guard = static_cast<PageGuard*>(data);
    const bool page = guard->is_page(webkit_web_view_get_uri(view));
    if (event == WEBKIT_LOAD_COMMITTED) {
        guard->m_process_ended = false;
        if (!page) {
            guard->load_page();
        }
    } else if (event == WEBKIT_LOAD_FINISHED && page) {
        guard->m_page_failed = false;
        guard->m_loaded_at = std::chrono::steady_clock::now();
    }
}

// WebKit's error page would stand in the page's place. A stray load that
// fails before it shows anything leaves the page as it is; the page's own
// load is tried once more.
gboolean PageGuard::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer data) {
    auto* guard = static_cast<PageGuard*>(data);
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        return FALSE;
    }
    if (!guard->is_page(uri)) {
        return TRUE;
    }
    if (std::exchange(guard->m_page_failed, true)) {
        return FALSE;
    }
    guard->load_page();
    return TRUE;
}

// An ended page process leaves an empty window without its title bar, and
// so without a way to close it; the page starts again (its own state is
// lost, as on a reload, but the program's is not).
void PageGuard::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
    auto* guard = static_cast<PageGuard*>(data);
    guard->m_process_ended = true;
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        guard->recover();
    }
}

void PageGuard::recover() {
    cancel_recovery();
    const auto now = std::chrono::steady_clock::now();
    if (m_loaded_at && now - *m_loaded_at >= k_ran_a_while) {
        m_ends_in_a_row = 0;
    }
    m_loaded_at.reset();
    if (m_ends_in_a_row >= static_cast<int>(k_recovery_pauses.size())) {
        show_stopped();
        return;
    }
    const auto pause = k_recovery_pauses[static_cast<std::size_t>(m_ends_in_a_row++)];
    m_recovery_source = g_timeout_add(static_cast<guint>(pause.count()), &on_recovery_due, this);
}

gboolean PageGuard::on_recovery_due(gpointer data) {
    auto* guard = static_cast<PageGuard*>(data);
    guard->m_recovery_source = 0;
    guard->load_page();
    return G_SOURCE_REMOVE;
}

void PageGuard::on_view_destroyed(GtkWidget*, gpointer data) {
    static_cast<PageGuard*>(data)->cancel_recovery();
}

void PageGuard::cancel_recovery() {
    if (m_recovery_source != 0) {
        g_source_remove(m_recovery_source);
        m_recovery_source = 0;
    }
}

// The window has no frame of its own: without its page it offers neither a
// way back nor a way out, so it asks.
void PageGuard::show_stopped() {
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(m_view));
    if (m_stopped_dialog != nullptr || !gtk_widget_is_toplevel(window)) {
        return;
    }
    const char* product = g_get_application_name();
    m_stopped_dialog = gtk_message_dialog_new(
        GTK_WINDOW(window),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "The window stopped working");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(m_stopped_dialog),
        "Its page ended %d times in a row. Downloads go on in the background. "
        "Try again to show it, or close %s, which stops its downloads.",
        m_ends_in_a_row + 1, product);
    gtk_window_set_title(GTK_WINDOW(m_stopped_dialog), product);
    const std::string close = std::string("Close ") + product;
    gtk_dialog_add_buttons(GTK_DIALOG(m_stopped_dialog), close.c_str(), k_response_close,
                           "Try Again", k_response_try_again, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(m_stopped_dialog), k_response_try_again);
    g_signal_connect(m_stopped_dialog, "response", G_CALLBACK(&PageGuard::on_stopped_response),
                     this);
    g_signal_connect(m_stopped_dialog, "destroy", G_CALLBACK(gtk_widget_destroyed),
                     &m_stopped_dialog);
    gtk_widget_show(m_stopped_dialog);
}

// Closing the dialog any other way than with its Close button tries again:
// what stays behind is otherwise the empty window.
void PageGuard::on_stopped_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* guard = static_cast<PageGuard*>(data);
    GtkWindow* window = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (response == k_response_close) {
        gtk_widget_destroy(GTK_WIDGET(window));
    } else {
        guard->reload(false);
    }
}

} // namespace twk
