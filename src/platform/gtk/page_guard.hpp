#pragma once

#include <string>
#include <webkit2/webkit2.h>

namespace twk {

// Keeps the view on the program's own page, whatever the page does: no link,
// script or drop navigates the view elsewhere or loads the page afresh, no
// second window opens, and should the view ever show something else, the
// page comes back. A `javascript:` address never reaches the navigation
// policy; the asset scheme's content security policy stops that one.
class PageGuard {
public:
    // Guards `view`, whose one page is the address `page`.
    PageGuard(WebKitWebView* view, std::string page);
    PageGuard(const PageGuard&) = delete;
    PageGuard& operator=(const PageGuard&) = delete;

    // Loads the page: besides a reload, the one load that may replace what
    // the view shows.
    void load_page();

private:
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer data);
    bool allows(WebKitNavigationAction* action);

    WebKitWebView* m_view;
    std::string m_page;
    // Set by load_page until its navigation is decided.
    bool m_page_asked = false;
    // The page's own load has failed once since it last loaded.
    bool m_page_failed = false;
};

} // namespace twk
