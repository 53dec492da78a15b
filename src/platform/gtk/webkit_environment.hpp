#pragma once

#include <gio/gio.h>

namespace twk {

// Tells WebKit that this process never composites its page; before GTK or
// WebKit start and before the program starts any thread. Leaves a value the
// user set alone.
void prepare_webkit_environment();

// Keeps what prepare_webkit_environment added out of the programs launched
// with `context` (a browser, a file manager); they may be WebKit programs
// that composite.
void keep_webkit_environment_private(GAppLaunchContext* context);

} // namespace twk
