// The shell's event batches on a real GLib main loop: every event arrives
// once and in its sender's order, a storm comes in few batches spaced at
// least the interval apart, a lone event goes out at the loop's next turn,
// and a held batch keeps what was sent until it is released.

#include "main_loop.hpp"
#include "platform/gtk/event_batch.hpp"
#include "util/json.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <vector>

namespace twk {
namespace {

struct Delivery {
    gint64 at_us;
    Json events;
};

using test::run_until;

// Four senders push 300 numbered events each while this thread turns the main loop. Whole, ordered
// and spaced are checked only afterwards, from the recorded deliveries.
TEST(EventBatch, AStormFromSeveralThreadsArrivesWholeInOrderInBatchesAFrameApart) {
    constexpr int k_threads = 4;
    constexpr int k_each = 300;
    constexpr auto k_interval = std::chrono::milliseconds(50);
    std::vector<Delivery> deliveries;
    // The callback writes to a vector without a lock, so the test relies on deliveries running in
    // the thread that turns the loop, not in the senders.
    EventBatch batch(
        [&](const std::string& text) {
            // The time is read inside the callback, in microseconds of the monotonic clock, so a
            // change of the wall clock can't distort the gaps compared below.
            deliveries.push_back({g_get_monotonic_time(), Json::parse(text)});
        },
        k_interval);

    std::vector<std::thread> senders;
    for (int t = 0; t < k_threads; ++t) {
        senders.emplace_back([&batch, t] {
            for (int i = 0; i < k_each; ++i) {
                batch.push("twk", Json{{"sender", t}, {"n", i}}.dump());
                // Each sender pauses 12 times (i = 0, 25, ... 275) for at least 7 ms, 84 ms in
                // all. That is longer than one 50 ms interval, so the storm can't fit into a
                // single frame.
                if (i % 25 == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(7));
                }
            }
        });
    }
    std::size_t received = 0;
    const auto all_came = run_until(
        [&] {
            // The condition is evaluated again after every turn of the loop, so the count starts
            // from zero each time; otherwise earlier deliveries would be added twice.
            received = 0;
            for (const auto& d : deliveries) {
                received += d.events.size();
            }
            // Equality is deliberate: if duplicates carried the count past 1200, this would not
            // hold and the wait would end in a failure at its deadline.
            return received == k_threads * k_each;
        },
        "the whole storm");
    // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable would terminate the whole program.
    for (auto& s : senders) {
        s.join();
    }
    ASSERT_TRUE(all_came);
    ASSERT_EQ(received, static_cast<std::size_t>(k_threads * k_each));

    // The number due next from each sender. A missing key starts at 0, so a sender's first event
    // must carry 0; order between different senders is left open.
    std::map<int, int> next;
    for (const auto& d : deliveries) {
        for (const auto& pair : d.events) {
            ASSERT_EQ(pair.size(), 2u);
            EXPECT_EQ(pair[0], "twk");
            // The payload travels as text inside the batch's JSON, so it has to be parsed a second
            // time.
            const Json payload = Json::parse(pair[1].get<std::string>());
            const int sender = payload["sender"];
            EXPECT_EQ(payload["n"], next[sender]) << "sender " << sender;
            // Continues from the number received, not the one expected, so one gap is reported
            // once and not again for every later event.
            next[sender] = payload["n"].get<int>() + 1;
        }
    }
    EXPECT_GE(deliveries.size(), 2u);
    // 1200 events must come in fewer than 120 batches.
    EXPECT_LT(deliveries.size(), received / 10) << "the events came in batches";
    for (std::size_t i = 1; i < deliveries.size(); ++i) {
        EXPECT_GE(deliveries[i].at_us - deliveries[i - 1].at_us,
                  std::chrono::microseconds(k_interval).count())
            << "batch " << i;
    }
}

TEST(EventBatch, ALoneEventGoesOutAtTheLoopsNextTurnAndTextsKeepTheirCharacters) {
    std::vector<Json> batches;
    // With a 60 s interval only the first batch can come due during the test, so a second one
    // would show that the interval was ignored.
    EventBatch batch([&](const std::string& text) { batches.push_back(Json::parse(text)); },
                     std::chrono::seconds(60));
    batch.push("twk", R"({"title":"Quotes \" and </script> and ✨"})");
    // Bytes that are no UTF-8 are replaced, never passed on.
    batch.push("other", std::string("{\"t\":\"a\xff") + "b\"}");
    // One turn that doesn't block. Both events were queued before it, so they must share the one
    // batch.
    g_main_context_iteration(nullptr, FALSE);
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 2u);
    EXPECT_EQ(Json::parse(batches[0][0][1].get<std::string>())["title"],
              "Quotes \" and </script> and ✨");
    EXPECT_EQ(batches[0][1][0], "other");
    // The byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8. The literal is split because a "b"
    // right after the escape would be read as another hex digit.
    EXPECT_EQ(batches[0][1][1], "{\"t\":\"a\xEF\xBF\xBD"
                                "b\"}");

    // The next one waits for its frame, which is a minute away here.
    batch.push("twk", "{}");
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(batches.size(), 1u);
}

TEST(EventBatch, EventsQueuedWhenTheBatchEndsAreDroppedWithoutADelivery) {
    int delivered = 0;
    {
        // The inner scope destroys the batch while its event is still queued; the loop turns only
        // afterwards, when a source left behind would still call into the dead object.
        EventBatch batch([&](const std::string&) { ++delivered; });
        batch.push("twk", "{}");
    }
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(delivered, 0);
}

// The numbers carried by one delivery's events, in order.
std::vector<int> numbers(const Json& events) {
    // Each event is a pair of name and payload text, so the number sits in element 1 and needs its
    // own parse.
    std::vector<int> out;
    for (const auto& pair : events) {
        out.push_back(Json::parse(pair[1].get<std::string>())["n"].get<int>());
    }
    return out;
}

TEST(EventBatch, AHeldBatchDeliversNothingUntilReleasedThenAllInOrderAndOnlyOnce) {
    std::vector<Json> batches;
    EventBatch batch([&](const std::string& text) { batches.push_back(Json::parse(text)); },
                     std::chrono::milliseconds(1), EventBatch::Start::held);
    std::thread sender([&batch] {
        for (int n = 0; n < 3; ++n) {
            batch.push("twk", Json{{"n", n}}.dump());
        }
    });
    // After the join all three events are surely queued, so the silence below is due to the hold
    // and not to a slow sender.
    sender.join();
    // Longer than several intervals: nothing goes out while held.
    const gint64 until = g_get_monotonic_time() + 200 * 1000;
    // The turns must not block: while the batch is held there may be nothing scheduled to wake the
    // loop.
    while (g_get_monotonic_time() < until) {
        g_main_context_iteration(nullptr, FALSE);
    }
    EXPECT_TRUE(batches.empty());

    // Released from another thread, and joined so that event 3 is pushed after the release. The
    // loop doesn't turn in between, so 3 must follow 0, 1 and 2 in the same batch.
    std::thread([&batch] { batch.release(); }).join();
    batch.push("twk", Json{{"n", 3}}.dump());
    ASSERT_TRUE(run_until([&] { return !batches.empty(); }, "the held events after the release"));
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(numbers(batches[0]), (std::vector<int>{0, 1, 2, 3}));

    // A second release (a page loaded again) brings nothing back; later
    // events go out as they come.
    batch.release();
    batch.push("twk", Json{{"n", 4}}.dump());
    ASSERT_TRUE(run_until([&] { return batches.size() == 2; }, "an event sent after the release"));
    // A few more turns give a repeated or stray batch the chance to show itself before the count
    // is checked.
    for (int i = 0; i < 5; ++i) {
        g_main_context_iteration(nullptr, FALSE);
    }
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(numbers(batches[1]), (std::vector<int>{4}));
}

TEST(EventBatch, AHeldBatchKeepsItsNewestEventsUpToItsLimit) {
    std::vector<Json> batches;
    EventBatch batch([&](const std::string& text) { batches.push_back(Json::parse(text)); },
                     EventBatch::k_frame, EventBatch::Start::held);
    // Ten more than the limit: events 0 to 9 are the oldest and must be dropped, leaving 10 to
    // sent - 1, exactly k_held_limit of them.
    const int sent = static_cast<int>(EventBatch::k_held_limit) + 10;
    for (int n = 0; n < sent; ++n) {
        batch.push("twk", Json{{"n", n}}.dump());
    }
    batch.release();
    ASSERT_TRUE(run_until([&] { return !batches.empty(); }, "the held events after the release"));
    ASSERT_EQ(batches.size(), 1u);
    const std::vector<int> got = numbers(batches[0]);
    ASSERT_EQ(got.size(), EventBatch::k_held_limit);
    EXPECT_EQ(got.front(), 10);
    EXPECT_EQ(got.back(), sent - 1);
    // The first and last numbers alone would miss a change of order in the middle.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

TEST(EventBatch, ReleasingAnEmptyHeldBatchDeliversNothing) {
    int delivered = 0;
    EventBatch batch([&](const std::string&) { ++delivered; }, EventBatch::k_frame,
                     EventBatch::Start::held);
    batch.release();
    // A wait for a delivery would only run into its deadline here, so a few turns that don't block
    // stand in for it.
    for (int i = 0; i < 5; ++i) {
        g_main_context_iteration(nullptr, FALSE);
    }
    EXPECT_EQ(delivered, 0);
}

} // namespace
} // namespace twk
