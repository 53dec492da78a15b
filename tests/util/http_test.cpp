// The shared client's read stall and a request's own pace, on a loopback
// HTTPS host; and the pace rule itself on a made-up clock.

#include "support/https_server.hpp"
#include "support/slow_body.hpp"
#include "util/http.hpp"

#include <future>
#include <gtest/gtest.h>

namespace twk {
namespace {

using namespace std::chrono_literals;
using Clock = PaceWatch::Clock;

// Bytes arriving at given times (from the start), and whether a watch
// still sees the pace kept at the end.
struct PaceCase {
    const char* name;
    ReceivePace pace;
    // (seconds since the start, bytes received so far)
    std::vector<std::pair<double, std::uint64_t>> arrivals;
    double end;
    bool kept;
};

void PrintTo(const PaceCase& c, std::ostream* os) {
    *os << c.name;
}

class Pace : public ::testing::TestWithParam<PaceCase> {};

TEST_P(Pace, FollowsTheBytesOfTheLastWindow) {
    const PaceCase& c = GetParam();
    const Clock::time_point start{};
    auto at = [&](double secs) {
        return start +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    };
    PaceWatch watch(c.pace, start);
    std::uint64_t received = 0;
    for (const auto& [secs, bytes] : c.arrivals) {
        received = bytes;
        ASSERT_TRUE(watch.keeps_pace(at(secs), received)) << "broken early, at " << secs;
    }
    EXPECT_EQ(watch.keeps_pace(at(c.end), received), c.kept);
}

std::vector<std::pair<double, std::uint64_t>> steady(double every, std::uint64_t bytes,
                                                     double until, double from = 0) {
    std::vector<std::pair<double, std::uint64_t>> out;
    std::uint64_t total = 0;
    for (double t = from; t <= until; t += every) {
        total += bytes;
        out.emplace_back(t, total);
    }
    return out;
}

const ReceivePace k_stall{1, 60s};
const ReceivePace k_floor{1024, 60s};

INSTANTIATE_TEST_SUITE_P(
    Cases, Pace,
    ::testing::Values(
        PaceCase{"a_byte_every_two_seconds_is_no_stall", k_stall, steady(2, 1, 600), 601, true},
        PaceCase{"nothing_for_just_under_the_stall", k_stall, {{10, 5}}, 69.9, true},
        PaceCase{"nothing_for_the_stall", k_stall, {{10, 5}}, 70, false},
        PaceCase{"nothing_at_all", k_stall, {}, 60, false},
        PaceCase{"two_bytes_a_second_is_under_the_floor", k_floor, steady(1, 2, 59), 60, false},
        PaceCase{"a_kib_a_minute_keeps_the_floor", k_floor, steady(1, 18, 600), 601, true},
        PaceCase{"a_burst_then_a_drip_falls_under_the_floor",
                 k_floor,
                 {{1, 1 << 20}, {30, (1 << 20) + 500}, {60, (1 << 20) + 1000}},
                 90.5,
                 false},
        PaceCase{"a_small_answer_after_a_pause_is_within_the_floor", k_floor, {{5, 900}}, 6, true}),
    [](const auto& info) { return std::string(info.param.name); });

class ReadStall : public ::testing::Test {
protected:
    ReadStall() {
        server.server().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            test::send_slowly(res, how, stop);
        });
        server.start();
    }
    ~ReadStall() override { stop->store(true); }

    // The request runs on a thread of its own: should nothing end a stalled
    // answer, the test fails at the cap instead of waiting out the host's
    // hour, and the host lets the request go.
    Result<HttpResponse> get(std::optional<ReceivePace> pace = std::nullopt) {
        auto client = HttpClient::create({.read_stall = 2s});
        if (!client) {
            return std::move(client).take_error();
        }
        HttpRequest request;
        request.url = server.url("/slow");
        request.min_pace = pace;
        auto answer =
            std::async(std::launch::async, [&] { return http_perform(**client, request); });
        if (answer.wait_for(30s) == std::future_status::timeout) {
            stop->store(true);
            answer.wait();
            return error("the request still ran 30 s after its start: nothing ended the stall");
        }
        return answer.get();
    }

    test::ScopedEnv ca{"SSL_CERT_FILE", test::TestHttpsServer::ca_file()};
    test::StopFlag stop = test::make_stop_flag();
    test::SlowBody how;
    test::TestHttpsServer server;
};

TEST_F(ReadStall, ABodyWhoseBytesComeWithinTheStallArrivesWhole) {
    // Longer in all than the stall, never silent for as long.
    how = {"slow but steady", 3, 500ms, 1s};
    auto answer = get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->body, "slow but steady");
}

TEST_F(ReadStall, ABodyThatStopsFailsAndADripFailsTheRequestsPace) {
    how = {"stops here", 10, 1h};
    auto stopped = get();
    ASSERT_FALSE(stopped);
    ASSERT_EQ(stopped.error(), k_too_slow);

    // One byte every 200 ms never stalls, but keeps no pace of 1 KiB in 2 s.
    how = {"drip", 1, 200ms, 0ms, true};
    auto dripped = get(ReceivePace{1024, 2s});
    ASSERT_FALSE(dripped);
    EXPECT_EQ(dripped.error(), k_too_slow);
}

} // namespace
} // namespace twk
