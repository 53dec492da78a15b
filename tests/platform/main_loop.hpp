#pragma once

// Waiting on the default GLib main context with a deadline.

#include <glib.h>
#include <gtest/gtest.h>

namespace twk::test {

// Runs the default main context until `done` holds, at most 30 s. A loop
// with nothing scheduled would block for ever, so a timeout source wakes it
// at the deadline; the failure names `what` did not come.
template <typename Done> testing::AssertionResult run_until(Done done, const char* what) {
    bool late = false;
    const guint deadline = g_timeout_add_seconds(
        30,
        [](gpointer data) {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &late);
    while (!done() && !late) {
        g_main_context_iteration(nullptr, TRUE);
    }
    if (!late) {
        g_source_remove(deadline);
    }
    if (done()) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << what << " did not come within 30 s";
}

} // namespace twk::test
