// The words of the dialogs on the desktop, read as a screen reader reads
// them: through the accessibility bus, from every program that joined it
// (a program started with NO_AT_BRIDGE=0). Prints one JSON line per dialog,
//   {"labels": [TEXT, ...], "buttons": [TEXT, ...]}
// in the order the dialog holds them. Fails when the bus cannot be read.

#include <atspi/atspi.h>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Far deeper than a dialog's boxes nest.
constexpr int k_max_depth = 16;

std::string name_of(AtspiAccessible* accessible) {
    gchar* name = atspi_accessible_get_name(accessible, nullptr);
    std::string text = name != nullptr ? name : "";
    g_free(name);
    return text;
}

void collect(AtspiAccessible* accessible, int depth, nlohmann::json& dialog) {
    if (depth > k_max_depth) {
        return;
    }
    const AtspiRole role = atspi_accessible_get_role(accessible, nullptr);
    if (role == ATSPI_ROLE_LABEL) {
        dialog["labels"].push_back(name_of(accessible));
    } else if (role == ATSPI_ROLE_PUSH_BUTTON) {
        dialog["buttons"].push_back(name_of(accessible));
    }
    const gint count = atspi_accessible_get_child_count(accessible, nullptr);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible, i, nullptr);
        if (child != nullptr) {
            collect(child, depth + 1, dialog);
            g_object_unref(child);
        }
    }
}

} // namespace

int main() {
    if (atspi_init() < 0) {
        std::fprintf(stderr, "dialog_texts: cannot reach the accessibility bus\n");
        return 1;
    }
    AtspiAccessible* desktop = atspi_get_desktop(0);
    GError* error = nullptr;
    const gint programs = atspi_accessible_get_child_count(desktop, &error);
    if (error != nullptr) {
        std::fprintf(stderr, "dialog_texts: %s\n", error->message);
        return 1;
    }
    for (gint p = 0; p < programs; ++p) {
        AtspiAccessible* program = atspi_accessible_get_child_at_index(desktop, p, nullptr);
        if (program == nullptr) {
            continue;
        }
        const gint windows = atspi_accessible_get_child_count(program, nullptr);
        for (gint w = 0; w < windows; ++w) {
            AtspiAccessible* window = atspi_accessible_get_child_at_index(program, w, nullptr);
            if (window == nullptr) {
                continue;
            }
            const AtspiRole role = atspi_accessible_get_role(window, nullptr);
            if (role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_DIALOG) {
                nlohmann::json dialog{{"labels", nlohmann::json::array()},
                                      {"buttons", nlohmann::json::array()}};
                collect(window, 0, dialog);
                std::printf(
                    "%s\n",
                    dialog.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
            }
            g_object_unref(window);
        }
        g_object_unref(program);
    }
    g_object_unref(desktop);
    atspi_exit();
    return 0;
}
