// The guard of what the view shows: the navigation policy that lets only the
// page itself load, the refusal of new windows, and the way back to the page
// after a stray or failed load.

#include "platform/gtk/page_guard.hpp"

#include <utility>

namespace twk {

PageGuard::PageGuard(WebKitWebView* view, std::string page)
    : m_view(view), m_page(std::move(page)) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(&PageGuard::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&PageGuard::on_create), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(&PageGuard::on_load_changed), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(&PageGuard::on_load_failed), this);
}

void PageGuard::load_page() {
    m_page_asked = true;
    webkit_web_view_load_uri(m_view, m_page.c_str());
}

// The page loads when the shell asks for it and on a reload (the browser
// keys, crash recovery); nothing else does. A link or file dropped on the
// view, a link followed, an address set by script: each would replace the
// page, or load it afresh and lose what it shows, such as the job rows.
bool PageGuard::allows(WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || m_page != uri) {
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
    const char* uri = webkit_web_view_get_uri(view);
    const bool page = uri != nullptr && guard->m_page == uri;
    if (event == WEBKIT_LOAD_COMMITTED && !page) {
        guard->load_page();
    } else if (event == WEBKIT_LOAD_FINISHED && page) {
        guard->m_page_failed = false;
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
    if (uri == nullptr || guard->m_page != uri) {
        return TRUE;
    }
    if (std::exchange(guard->m_page_failed, true)) {
        return FALSE;
    }
    guard->load_page();
    return TRUE;
}

} // namespace twk
