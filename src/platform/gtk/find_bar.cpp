// Find on the page: the bar at the bottom right of the window (Ctrl+F, F3,
// Enter and Shift+Enter, Escape), the search and its marks, run from a
// script world of its own (injected/find.js), and the page's text made
// selectable while the bar is open.

#include "platform/gtk/find_bar.hpp"

#include "platform/gtk/asset_scheme.hpp"
#include "platform/gtk/injected.hpp"

namespace twk {

namespace {

// Past this many the bar shows "1000+": marking more costs more than it tells.
constexpr guint k_max_matches = 1000;

// Find runs in a script world of its own, so the page's script never sees
// it, and marks matches with highlights, which paint whether or not the
// page's text can be selected and without compositing, where WebKit's own
// find draws nothing.
constexpr const char* k_find_world = "tarnwick-find";

WebKitUserStyleSheet* page_style(const char* name) {
    return page_style_sheet(injected(name).c_str());
}

} // namespace

// The bar sits at the bottom right, clear of the page's title bar and its
// buttons; GTK's theme draws it.
FindBar::FindBar(WebKitWebView* view, KeyHandler keys) : m_view(view), m_keys(std::move(keys)) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    WebKitUserStyleSheet* marks = page_style("find.css");
    webkit_user_content_manager_add_style_sheet(content, marks);
    webkit_user_style_sheet_unref(marks);
    m_selectable = page_style("find_selectable.css");

    m_entry = gtk_search_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(m_entry), 22);
    m_label = gtk_label_new("");
    gtk_label_set_width_chars(GTK_LABEL(m_label), 11);
    gtk_style_context_add_class(gtk_widget_get_style_context(m_label), "dim-label");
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
    gtk_box_pack_start(GTK_BOX(row), m_entry, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), m_label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), previous, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), next, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), close, FALSE, FALSE, 0);

    m_bar = gtk_frame_new(nullptr);
    gtk_style_context_add_class(gtk_widget_get_style_context(m_bar), "background");
    gtk_container_add(GTK_CONTAINER(m_bar), row);
    gtk_widget_set_halign(m_bar, GTK_ALIGN_END);
    gtk_widget_set_valign(m_bar, GTK_ALIGN_END);
    g_object_set(m_bar, "margin", 12, nullptr);
    gtk_widget_show_all(row);
    gtk_widget_set_no_show_all(m_bar, TRUE);

    g_signal_connect(m_entry, "key-press-event", G_CALLBACK(&FindBar::on_key), this);
    g_signal_connect(m_entry, "search-changed", G_CALLBACK(&FindBar::on_changed), this);
    g_signal_connect(m_entry, "activate", G_CALLBACK(&FindBar::on_activate), this);
    g_signal_connect(m_entry, "stop-search", G_CALLBACK(&FindBar::on_stop), this);
    g_signal_connect_swapped(previous, "clicked",
                             G_CALLBACK(+[](FindBar* bar) { bar->find(FindStep::previous); }),
                             this);
    g_signal_connect_swapped(next, "clicked",
                             G_CALLBACK(+[](FindBar* bar) { bar->find(FindStep::next); }), this);
    g_signal_connect_swapped(close, "clicked", G_CALLBACK(+[](FindBar* bar) { bar->close(); }),
                             this);

    g_signal_connect(view, "load-changed", G_CALLBACK(&FindBar::on_load_changed), this);
}

FindBar::~FindBar() {
    webkit_user_style_sheet_unref(m_selectable);
}

bool FindBar::is_open() const {
    return gtk_widget_get_visible(m_bar);
}

// Opened again, the bar holds what it last searched for, selected so that
// typing replaces it and Enter or F3 searches for it again. It does not
// search at once: the match would take the desktop's primary selection, and
// with it the entry's selection.
void FindBar::open() {
    if (!is_open()) {
        webkit_user_content_manager_add_style_sheet(
            webkit_web_view_get_user_content_manager(m_view), m_selectable);
    }
    gtk_widget_show(m_bar);
    gtk_widget_grab_focus(m_entry);
    gtk_editable_select_region(GTK_EDITABLE(m_entry), 0, -1);
}

void FindBar::close() {
    const bool had_keyboard = gtk_widget_has_focus(m_entry);
    m_text.clear();
    run_script("", FindStep::first);
    webkit_user_content_manager_remove_style_sheet(webkit_web_view_get_user_content_manager(m_view),
                                                   m_selectable);
    gtk_label_set_text(GTK_LABEL(m_label), "");
    gtk_widget_hide(m_bar);
    if (had_keyboard) {
        gtk_widget_grab_focus(GTK_WIDGET(m_view));
        give_back_text_box();
    }
}

void FindBar::step(FindStep step) {
    if (!is_open()) {
        open();
    } else {
        find(step);
    }
}

void FindBar::give_back_text_box() {
    const std::string& script = injected("find_text_box.js");
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()),
                                        k_find_world, nullptr, nullptr, nullptr, nullptr);
}

// A changed text starts over from the first match; the same text steps on.
void FindBar::find(FindStep step) {
    const std::string text = gtk_entry_get_text(GTK_ENTRY(m_entry));
    if (text != m_text) {
        step = FindStep::first;
    }
    m_text = text;
    if (text.empty()) {
        gtk_label_set_text(GTK_LABEL(m_label), "");
    }
    run_script(text, step);
}

// Empty text clears the marks.
void FindBar::run_script(const std::string& text, FindStep step) {
    const char* way = step == FindStep::next       ? "next"
                      : step == FindStep::previous ? "previous"
                                                   : "first";
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "text", "s", text.c_str());
    g_variant_dict_insert(&args, "step", "s", way);
    g_variant_dict_insert(&args, "limit", "u", k_max_matches);
    const std::string& script = injected("find.js");
    webkit_web_view_call_async_javascript_function(
        m_view, script.c_str(), static_cast<gssize>(script.size()), g_variant_dict_end(&args),
        k_find_world, nullptr, nullptr, &FindBar::on_answer, this);
}

// Answers come in the order asked; one that comes after the bar closed or
// its text was cleared has nothing left to show.
void FindBar::on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    auto* bar = static_cast<FindBar*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (value == nullptr) {
        g_warning("find on the page failed: %s", error->message);
        g_error_free(error);
        return;
    }
    if (!bar->m_text.empty() && jsc_value_is_object(value)) {
        const auto number = [value](const char* name) {
            JSCValue* property = jsc_value_object_get_property(value, name);
            const int32_t n = jsc_value_is_number(property) ? jsc_value_to_int32(property) : 0;
            g_object_unref(property);
            return n < 0 ? 0U : static_cast<guint>(n);
        };
        JSCValue* more = jsc_value_object_get_property(value, "more");
        bar->show_count(number("index"), number("count"), jsc_value_to_boolean(more));
        g_object_unref(more);
    }
    g_object_unref(value);
}

void FindBar::show_count(guint index, guint count, bool more) {
    if (count == 0) {
        gtk_label_set_text(GTK_LABEL(m_label), "No matches");
        return;
    }
    const std::string label =
        std::to_string(index) + " of " + std::to_string(count) + (more ? "+" : "");
    gtk_label_set_text(GTK_LABEL(m_label), label.c_str());
}

// In the bar the same keys work as on the page; Shift+Enter goes back.
gboolean FindBar::on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* bar = static_cast<FindBar*>(data);
    if (bar->m_keys && bar->m_keys(event)) {
        return TRUE;
    }
    const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    const bool enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter ||
                       event->keyval == GDK_KEY_ISO_Enter;
    if (enter && modifiers == GDK_SHIFT_MASK) {
        bar->find(FindStep::previous);
        return TRUE;
    }
    return FALSE;
}

// Enter may have searched for this text already, before the entry's pause
// after typing ran out.
void FindBar::on_changed(GtkSearchEntry* entry, gpointer data) {
    auto* bar = static_cast<FindBar*>(data);
    if (bar->m_text.empty() || bar->m_text != gtk_entry_get_text(GTK_ENTRY(entry))) {
        bar->find(FindStep::first);
    }
}

void FindBar::on_activate(GtkEntry*, gpointer data) {
    static_cast<FindBar*>(data)->find(FindStep::next);
}

void FindBar::on_stop(GtkSearchEntry*, gpointer data) {
    static_cast<FindBar*>(data)->close();
}

// The matches belong to the page that is going away.
void FindBar::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* bar = static_cast<FindBar*>(data);
    if (event == WEBKIT_LOAD_STARTED && bar->is_open()) {
        bar->close();
    }
}

} // namespace twk
