#include "util/runtime.hpp"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <vector>

namespace twk {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, RunsTasksConcurrentlyEvenWhenTheyBlock) {
    // Two tasks that each wait for the other only finish if both run at once.
    std::promise<void> a;
    std::promise<void> b;
    auto fa = a.get_future();
    auto fb = b.get_future();
    std::promise<void> done1;
    std::promise<void> done2;
    spawn([&] {
        a.set_value();
        fb.wait();
        done1.set_value();
    });
    spawn([&] {
        b.set_value();
        fa.wait();
        done2.set_value();
    });
    EXPECT_EQ(done1.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done2.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Runtime, TimersFireInDueOrderAndHoldNoThreadWhileWaiting) {
    const std::size_t before = Runtime::instance().worker_count();
    std::mutex m;
    std::vector<int> order;
    std::promise<void> all;
    std::atomic<int> left{300};
    for (int i = 0; i < 300; ++i) {
        spawn_after(std::chrono::milliseconds(300 + (i % 3) * 100), [&, i] {
            {
                std::lock_guard lock(m);
                order.push_back(i % 3);
            }
            if (--left == 0) {
                all.set_value();
            }
        });
    }
    EXPECT_LE(Runtime::instance().worker_count(), before + 1) << "waiting tasks own no thread";
    ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

} // namespace
} // namespace twk
