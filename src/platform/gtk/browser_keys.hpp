#pragma once

#include "platform/gtk/find_bar.hpp"
#include "platform/gtk/page_guard.hpp"
#include "platform/gtk/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace twk {

// The keys a browser keeps for its page that WebKitGTK leaves to its host:
// reload (F5, Ctrl+R), reload past the cache (Shift+F5, Ctrl+F5,
// Ctrl+Shift+R), print (Ctrl+P) and find (Ctrl+F, F3, Shift+F3, Escape),
// and the print dialog. No zoom keys: the page is laid out for its own size.
class BrowserKeys {
public:
    BrowserKeys(WebKitWebView* view, PageGuard& guard, FindBar& find_bar, MainWindow& window);
    BrowserKeys(const BrowserKeys&) = delete;
    BrowserKeys& operator=(const BrowserKeys&) = delete;

    // Does what the key asks when it is one of them; false when it is not.
    bool handle(const GdkEventKey* event);

private:
    static gboolean on_key_left_by_page(GtkWidget*, GdkEventKey* event, gpointer data);
    static void on_print_response(GtkDialog* dialog, gint response, gpointer data);
    static void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data);
    void print_page();

    WebKitWebView* m_view;
    PageGuard& m_guard;
    FindBar& m_find_bar;
    MainWindow& m_window;
    GtkWidget* m_print_dialog = nullptr;
};

} // namespace twk
