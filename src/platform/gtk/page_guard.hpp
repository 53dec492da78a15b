#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <webkit2/webkit2.h>

namespace twk {

// Keeps the view on the program's own page, whatever the page does: no link,
// script or drop navigates the view elsewhere or loads the page afresh, no
// second window opens, and should the view ever show something else, or
// its page process end, the page comes back. A `javascript:` address
// never reaches the navigation policy; the asset scheme's content security
// policy stops that one.
class PageGuard {
public:
    // Guards `view`, whose one page is the address `page`.
    PageGuard(WebKitWebView* view, std::string page);
    ~PageGuard();
    PageGuard(const PageGuard&) = delete;
    PageGuard& operator=(const PageGuard&) = delete;

    // Loads the page: besides a reload, the one load that may replace what
    // the view shows.
    void load_page();

    // The user's reload: the page afresh, whatever the view shows now.
    void reload(bool from_origin);

private:
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer data);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data);
    static gboolean on_recovery_due(gpointer data);
    static void on_view_destroyed(GtkWidget*, gpointer data);
    static void on_stopped_response(GtkDialog* dialog, gint response, gpointer data);
    bool allows(WebKitNavigationAction* action);
    // Whether `uri` is the page, at any place in it (`#...`).
    bool is_page(const char* uri) const;
    void recover();
    void show_stopped();
    void cancel_recovery();

    WebKitWebView* m_view;
    std::string m_page;
    // Set by load_page until its navigation is decided.
    bool m_page_asked = false;
    // The page's own load has failed once since it last loaded.
    bool m_page_failed = false;
    // The page's process has ended and no page has been shown since.
    bool m_process_ended = false;

    // Ends of the page's process since the page last ran for a while, and
    // when it last finished loading since the last end.
    int m_ends_in_a_row = 0;
    std::optional<std::chrono::steady_clock::time_point> m_loaded_at;
    guint m_recovery_source = 0;
    // The window's question, once the page has ended too often in a row.
    GtkWidget* m_stopped_dialog = nullptr;
};

} // namespace twk
