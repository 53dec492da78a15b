// The GTK shell's own contract, on a private X server: the setup hook runs
// once with the window there, main-thread work runs in order from any
// thread, and an exit request ends the loop with its code.

#include "platform/gtk/gtk_shell.hpp"
#include "private_display.hpp"

#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace twk {
namespace {

const auto* const g_display = ::testing::AddGlobalTestEnvironment(new test::PrivateDisplay);

WindowConfig config() {
    WindowConfig c;
    c.product_name = "Tarnwick";
    c.version = "1.0.1";
    c.automation_name = "tarnwick";
    c.title = "Tarnwick";
    c.width = 1040;
    c.height = 700;
    c.min_width = 820;
    c.min_height = 560;
    return c;
}

// One shell per process: GTK and WebKit keep process-wide state.
TEST(GtkShell, RunsSetupOnceThenMainThreadWorkInOrderUntilAnExitWithItsCode) {
    auto shell = std::make_shared<GtkShell>();
    EXPECT_FALSE(shell->set_window_title("before")) << "no window yet";
    ASSERT_TRUE(shell->open_display(config()));

    int setups = 0;
    bool titled = false;
    std::vector<int> order;
    const auto main_thread = std::this_thread::get_id();
    bool all_on_main = true;
    constexpr int k_per_thread = 200;
    const int code = shell->run(
        config(),
        [&] {
            ++setups;
            titled = shell->set_window_title("Tarnwick 1.0.1");
            EXPECT_NE(shell->desktop(), nullptr);
            // Two threads queue numbered work; each thread's numbers must
            // come in the order they were queued.
            std::thread([&] {
                for (int i = 0; i < k_per_thread; ++i) {
                    shell->run_on_main([&, i] {
                        all_on_main = all_on_main && std::this_thread::get_id() == main_thread;
                        order.push_back(i);
                    });
                }
                (void)shell->emit("twk", R"({"type":"add","url":"","auto":null})");
                shell->run_on_main([&] { shell->request_exit(7); });
            }).detach();
        },
        [](const Call&) { return false; });

    EXPECT_EQ(code, 7);
    EXPECT_EQ(setups, 1);
    EXPECT_TRUE(titled);
    EXPECT_TRUE(all_on_main);
    std::vector<int> expected(k_per_thread);
    for (int i = 0; i < k_per_thread; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(shell->set_window_title("after")) << "the window is gone";
}

} // namespace
} // namespace twk
