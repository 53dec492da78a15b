#pragma once

#include "platform/desktop.hpp"

typedef struct _GtkWindow GtkWindow;

namespace twk {

// The desktop on GTK and GIO: GtkFileChooserNative for folders, the GTK
// clipboard, the default handlers through GIO (arguments passed as a
// vector, never through a shell) and the file manager's ShowItems on the
// session bus.
class GtkDesktop : public Desktop {
public:
    explicit GtkDesktop(GtkWindow* parent) : m_parent(parent) {}

    void pick_folder(const std::string& start, TextCallback done) override;
    void clipboard_text(TextCallback done) override;
    void open_path(const std::string& path) override;
    void show_item(const std::string& path, const std::string& fallback_folder) override;
    void open_url(const std::string& url) override;

private:
    GtkWindow* m_parent;
};

} // namespace twk
