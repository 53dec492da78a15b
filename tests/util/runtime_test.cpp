#include "util/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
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

// A timer set while the timer thread waits for another wakes that thread;
// the wait then starts again for whichever timer is due first, and neither
// fires before its time.
struct TimerSet {
    std::chrono::milliseconds after_previous;
    std::chrono::milliseconds delay;
};

struct WakeCase {
    const char* name;
    // The first is the timer waited for when the others are set.
    std::vector<TimerSet> sets;
};

void PrintTo(const WakeCase& c, std::ostream* os) {
    *os << c.name;
}

class TimerWokenByAnother : public ::testing::TestWithParam<WakeCase> {};

TEST_P(TimerWokenByAnother, StillWaitsItsWholeTime) {
    using Clock = std::chrono::steady_clock;
    const std::vector<TimerSet>& sets = GetParam().sets;
    struct Fired {
        explicit Fired(std::size_t count) : left(static_cast<int>(count)), early_us(count) {}
        std::atomic<int> left;
        std::vector<std::atomic<long long>> early_us;
        std::promise<void> all;
    };
    auto fired = std::make_shared<Fired>(sets.size());
    for (std::size_t i = 0; i < sets.size(); ++i) {
        // The pause lets the timer thread reach its wait for what was set before.
        std::this_thread::sleep_for(sets[i].after_previous);
        const auto earliest = Clock::now() + sets[i].delay;
        spawn_after(sets[i].delay, [fired, earliest, i] {
            const auto early = earliest - Clock::now();
            if (early > Clock::duration::zero()) {
                fired->early_us[i] =
                    std::chrono::duration_cast<std::chrono::microseconds>(early).count();
            }
            if (--fired->left == 0) {
                fired->all.set_value();
            }
        });
    }
    ASSERT_EQ(fired->all.get_future().wait_for(30s), std::future_status::ready)
        << fired->left << " of " << sets.size() << " timers had not fired after 30 s";
    for (std::size_t i = 0; i < sets.size(); ++i) {
        EXPECT_EQ(fired->early_us[i], 0)
            << "timer " << i << ", due " << sets[i].delay.count() << " ms after it was set, fired "
            << fired->early_us[i] << " us early";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerWokenByAnother,
                         ::testing::Values(WakeCase{"set_sooner", {{0ms, 1500ms}, {100ms, 300ms}}},
                                           WakeCase{"set_later", {{0ms, 800ms}, {100ms, 2000ms}}},
                                           WakeCase{"several_sets_while_it_waits",
                                                    {{0ms, 1500ms},
                                                     {100ms, 3000ms},
                                                     {100ms, 1000ms},
                                                     {100ms, 200ms},
                                                     {100ms, 1200ms},
                                                     {100ms, 1500ms}}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace twk
