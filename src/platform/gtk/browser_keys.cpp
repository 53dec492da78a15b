// The browser's keys for the page (reload, print, find), read on any
// keyboard layout, and printing through a dialog of our own.

#include "platform/gtk/browser_keys.hpp"

#include <gtk/gtkunixprint.h>
#include <optional>

namespace twk {

namespace {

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

} // namespace

BrowserKeys::BrowserKeys(WebKitWebView* view, PageGuard& guard, FindBar& find_bar,
                         MainWindow& window)
    : m_view(view), m_guard(guard), m_find_bar(find_bar), m_window(window) {
    g_signal_connect_after(view, "key-press-event", G_CALLBACK(&BrowserKeys::on_key_left_by_page),
                           this);
}

bool BrowserKeys::handle(const GdkEventKey* event) {
    const auto key = browser_key(event);
    if (!key) {
        return false;
    }
    switch (*key) {
    case BrowserKey::reload:
        m_guard.reload(false);
        break;
    case BrowserKey::reload_from_origin:
        m_guard.reload(true);
        break;
    case BrowserKey::print:
        print_page();
        break;
    case BrowserKey::find:
        m_find_bar.open();
        break;
    case BrowserKey::find_next:
        m_find_bar.step(FindStep::next);
        break;
    case BrowserKey::find_previous:
        m_find_bar.step(FindStep::previous);
        break;
    }
    return true;
}

// The view hands a key on only when the page has not taken it (a text box
// takes Ctrl+A but not Ctrl+R), so the page may claim these keys, as in a
// browser.
gboolean BrowserKeys::on_key_left_by_page(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* keys = static_cast<BrowserKeys*>(data);
    if (keys->handle(event)) {
        return TRUE;
    }
    const bool plain = (event->state & gtk_accelerator_get_default_mod_mask()) == 0;
    if (event->keyval == GDK_KEY_Escape && plain && keys->m_find_bar.is_open()) {
        keys->m_find_bar.close();
        return TRUE;
    }
    return FALSE;
}

// WebKit's own print dialog waits in a main loop of its own, under which the
// window could be destroyed; this one answers through a signal instead.
void BrowserKeys::print_page() {
    if (m_print_dialog != nullptr || m_window.widget() == nullptr) {
        return;
    }
    m_print_dialog = gtk_print_unix_dialog_new(nullptr, GTK_WINDOW(m_window.widget()));
    GtkPrintUnixDialog* dialog = GTK_PRINT_UNIX_DIALOG(m_print_dialog);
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
    g_signal_connect(dialog, "response", G_CALLBACK(&BrowserKeys::on_print_response), this);
    g_signal_connect(dialog, "destroy", G_CALLBACK(gtk_widget_destroyed), &m_print_dialog);
    gtk_widget_show(m_print_dialog);
}

void BrowserKeys::on_print_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* keys = static_cast<BrowserKeys*>(data);
    auto* print = GTK_PRINT_UNIX_DIALOG(dialog);
    GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(print);
    if (response == GTK_RESPONSE_OK && printer != nullptr && keys->m_window.widget() != nullptr) {
        GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(print);
        gtk_print_settings_set_printer(settings, gtk_printer_get_name(printer));
        WebKitPrintOperation* operation = webkit_print_operation_new(keys->m_view);
        webkit_print_operation_set_print_settings(operation, settings);
        webkit_print_operation_set_page_setup(operation,
                                              gtk_print_unix_dialog_get_page_setup(print));
        g_signal_connect(operation, "failed", G_CALLBACK(&BrowserKeys::on_print_failed), keys);
        webkit_print_operation_print(operation);
        g_object_unref(operation);
        g_object_unref(settings);
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The print dialog has closed by the time printing fails (a file that
// cannot be written, a printer gone), and GTK tells no one.
void BrowserKeys::on_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
    auto* keys = static_cast<BrowserKeys*>(data);
    GtkWidget* window = keys->m_window.widget();
    if (window == nullptr) {
        return;
    }
    GtkWidget* message = gtk_message_dialog_new(
        GTK_WINDOW(window),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "The page could not be printed");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(message), "%s", error->message);
    gtk_window_set_title(GTK_WINDOW(message), "Printing failed");
    g_signal_connect(message, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(message);
}

} // namespace twk
