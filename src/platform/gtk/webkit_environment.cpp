#include "platform/gtk/webkit_environment.hpp"

#include <atomic>
#include <cstdlib>

namespace twk {

namespace {

constexpr const char* k_compositing_variable = "WEBKIT_DISABLE_COMPOSITING_MODE";

std::atomic<bool> g_set_here{false};

} // namespace

// The view never composites (its hardware acceleration policy is never), yet
// unless this variable says so, WebKit first probes whether it could: it sets
// up GL through EGL and GTK's GLX on the main thread, loading Mesa and LLVM
// without a GPU, before it even starts the page's process. Told, it skips the
// probe and sets up EGL only as the page's process starts, alongside it. The
// variable turns off nothing but compositing, with or without a GPU.
void prepare_webkit_environment() {
    if (std::getenv(k_compositing_variable) == nullptr) {
        g_set_here = ::setenv(k_compositing_variable, "1", 0) == 0;
    }
}

void keep_webkit_environment_private(GAppLaunchContext* context) {
    if (context != nullptr && g_set_here) {
        g_app_launch_context_unsetenv(context, k_compositing_variable);
    }
}

} // namespace twk
