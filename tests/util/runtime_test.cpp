#include "util/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>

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

// A timer runs once its time has come, never before, and a timer due
// sooner never waits for one due later. Timers due at nearly the same time
// may start in either order: each runs on a worker of its own, which a busy
// system may hold up.
TEST(Runtime, ATimerNeverFiresEarlyNorWaitsForOneDueLaterAndHoldsNoThread) {
    using Clock = std::chrono::steady_clock;
    const std::size_t before = Runtime::instance().worker_count();
    // Set first and due long after the test: taken in the order they were
    // set, or latest first, it would hold every other timer behind it.
    auto far_fired = std::make_shared<std::atomic<bool>>(false);
    spawn_after(1h, [far_fired] { far_fired->store(true); });

    struct Fired {
        std::atomic<int> left{300};
        std::atomic<int> early{0};
        std::promise<void> all;
    };
    auto fired = std::make_shared<Fired>();
    // 500, 400, 300 ms and again: each set before two that are due sooner.
    for (int i = 0; i < 300; ++i) {
        const auto delay = std::chrono::milliseconds(500 - (i % 3) * 100);
        const auto earliest = Clock::now() + delay;
        spawn_after(delay, [fired, earliest] {
            if (Clock::now() < earliest) {
                ++fired->early;
            }
            if (--fired->left == 0) {
                fired->all.set_value();
            }
        });
    }
    EXPECT_LE(Runtime::instance().worker_count(), before + 1) << "waiting tasks own no thread";
    ASSERT_EQ(fired->all.get_future().wait_for(20s), std::future_status::ready)
        << fired->left << " of 300 timers due within 0.5 s had not fired after 20 s";
    EXPECT_EQ(fired->early, 0) << "timers fired before their time";
    EXPECT_FALSE(*far_fired) << "a timer due in an hour fired";
}

} // namespace
} // namespace twk
