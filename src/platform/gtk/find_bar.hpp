#pragma once

#include <functional>
#include <gtk/gtk.h>
#include <string>
#include <webkit2/webkit2.h>

namespace twk {

// Which way a search goes from the match the bar stands on.
enum class FindStep { first, next, previous };

// Find on the page: a GTK bar over the view that searches the page with a
// script of its own and marks the matches, "n of m".
class FindBar {
public:
    // Tried first on every key typed in the bar: true when it took the key.
    using KeyHandler = std::function<bool(const GdkEventKey*)>;

    FindBar(WebKitWebView* view, KeyHandler keys);
    ~FindBar();
    FindBar(const FindBar&) = delete;
    FindBar& operator=(const FindBar&) = delete;

    // The bar, to lay over the view.
    GtkWidget* widget() const { return m_bar; }
    bool is_open() const;
    void open();
    void close();
    // F3 and Shift+F3: the next or previous match, or the bar opened.
    void step(FindStep step);

private:
    static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data);
    static void on_changed(GtkSearchEntry* entry, gpointer data);
    static void on_activate(GtkEntry*, gpointer data);
    static void on_stop(GtkSearchEntry*, gpointer data);
    static void on_answer(GObject* source, GAsyncResult* result, gpointer data);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    void give_back_text_box();
    void find(FindStep step);
    void run_script(const std::string& text, FindStep step);
    void show_count(guint index, guint count, bool more);

    WebKitWebView* m_view;
    KeyHandler m_keys;
    GtkWidget* m_bar = nullptr;
    GtkWidget* m_entry = nullptr;
    GtkWidget* m_label = nullptr;
    std::string m_text;
    WebKitUserStyleSheet* m_selectable = nullptr;
};

} // namespace twk
