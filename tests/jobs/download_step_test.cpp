/*
 * Checks the download step from its small parts up to whole runs against a loopback media host.
 * The first tests call the quality choice, the connection split, the speed ticker, the progress
 * event and the cancel wrapper directly with fixed inputs. The rest share a fixture that serves
 * numbered generations of links, prepares streams for generation 0 and lets a fake engine hand out
 * later generations once parts answer 403. Links, engine and streams have to be in place before
 * the step runs. Results are read from the temp files, byte counters, recorded events, server
 * requests and look-up count.
 */
#include "engine/video_lookup.hpp"
#include "jobs/download_step.hpp"
#include "support/jobs_fixture.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <thread>

namespace twk {
namespace {

using namespace std::chrono_literals;
using test::MediaServer;

constexpr std::uint64_t MiB = 1024 * 1024;

Quality quality_of(std::uint32_t p) {
    Quality q;
    q.p = p;
    q.video.format_id = std::to_string(p);
    return q;
}

// The list runs from highest to lowest, so the first entry not above the request is also the
// closest one. Asking for 1439 passes over 2160 and 1440 and gives 1080; asking for 144 finds none
// and falls back to 720.
TEST(PickQuality, TakesTheFirstNotAboveTheHeightElseTheLowest) {
    const std::vector<Quality> offered = {quality_of(2160), quality_of(1440), quality_of(1080),
                                          quality_of(720)};
    struct Case {
        std::uint32_t p;
        std::uint32_t chosen;
    };
    for (const Case c : {Case{1000, 720}, Case{4320, 2160}, Case{144, 720}, Case{1080, 1080},
                         Case{1439, 1080}, Case{0, 720}, Case{UINT32_MAX, 2160}}) {
        const auto chosen = pick_quality(offered, c.p);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->p, c.chosen) << "asked " << c.p;
    }
    EXPECT_FALSE(pick_quality({}, 720));
}

// Each share is rounded down by itself, then raised to at least one. For 3 connections, 2.25 gives
// 2 and 0.75 gives 0, raised to 1. Two streams on 0 or 1 connections therefore still get one each,
// more than the setting allows for.
TEST(ConnectionShares, SplitThreeQuartersToOneQuarterNeverZero) {
    struct Case {
        std::size_t streams;
        std::uint64_t connections;
        std::vector<std::uint64_t> shares;
    };
    const Case cases[] = {
        {2, 1, {1, 1}},
        {2, 2, {1, 1}},
        {2, 3, {2, 1}},
        {2, 4, {3, 1}},
        {2, 8, {6, 2}},
        {2, 16, {12, 4}},
        {2, 32, {24, 8}},
        {2, 40, {30, 10}},
        {2, 0, {1, 1}},
        {1, 16, {16}},
        {1, 0, {1}},
        {1, 40, {40}},
        // A value edited into settings.json must not wrap.
        {2, UINT64_MAX, {UINT64_MAX / 4 * 3 + 2, UINT64_MAX / 4}},
    };
    // The largest setting is 4k + 3, with k its rounded-down quarter, and three quarters of it
    // round down to 3k + 2. Multiplying by three before dividing would overflow 64 bits.
    for (const auto& c : cases) {
        EXPECT_EQ(connection_shares(c.streams, c.connections), c.shares)
            << c.streams << " streams, " << c.connections << " connections";
    }
}

// All rows feed one ticker and build on the count and speed left by the row before, so they cannot
// be reordered. The rate is new bytes over the time since the last tick: 500 bytes in 250 ms give
// 2000 per second.
TEST(ProgressTicker, SmoothsTheSpeedAndEstimatesTheTimeLeft) {
    const auto t0 = ProgressTicker::Clock::now();
    ProgressTicker ticker(t0);
    struct Step {
        std::chrono::milliseconds at;
        std::uint64_t got;
        std::uint64_t total;
        double speed;
        double eta;
    };
    // The last row counts from the 100 of the reset, not from the earlier 500: 1300 new bytes in a
    // quarter second are 5200 per second, which smooths 1280 to 2064.
    const Step steps[] = {
        // Nothing yet: no speed and no estimate.
        {250ms, 0, 1000, 0.0, 0.0},
        // The first rate is taken whole.
        {500ms, 500, 1000, 2000.0, 0.25},
        // Then 0.8 of the old and 0.2 of the new.
        {750ms, 500, 1000, 1600.0, 500.0 / 1600.0},
        // A reset below the last count counts as no new bytes.
        {1000ms, 100, 1000, 1280.0, 900.0 / 1280.0},
        // More received than expected: nothing left.
        {1250ms, 1400, 1000, 0.8 * 1280.0 + 0.2 * 5200.0, 0.0},
    };
    for (const auto& s : steps) {
        const auto sample = ticker.tick(t0 + s.at, s.got, s.total);
        EXPECT_EQ(sample.got, s.got);
        EXPECT_EQ(sample.total, s.total);
        EXPECT_DOUBLE_EQ(sample.speed, s.speed) << "at " << s.at.count();
        EXPECT_DOUBLE_EQ(sample.eta, s.eta) << "at " << s.at.count();
    }
}

// Both cases guard a division. An estimate needs a speed above one byte per second, so 99 bytes
// left at 1.0 give 0 and not 99 seconds. An empty interval counts as 0.001 s, so 5 bytes make 5000
// per second.
TEST(ProgressTicker, SlowSpeedsAndTinyIntervals) {
    const auto t0 = ProgressTicker::Clock::now();
    ProgressTicker slow(t0);
    // Exactly one byte per second gives no estimate.
    auto sample = slow.tick(t0 + 1s, 1, 100);
    EXPECT_DOUBLE_EQ(sample.speed, 1.0);
    EXPECT_DOUBLE_EQ(sample.eta, 0.0);

    ProgressTicker instant(t0);
    // No time at all is taken as a millisecond.
    sample = instant.tick(t0, 5, 100);
    EXPECT_DOUBLE_EQ(sample.speed, 5000.0);
}

// The expected text relies on the JSON type sorting its keys. Infinity and NaN have no JSON form
// and must be null in the event itself, because is_null looks at the stored value and not at the
// printed text.
TEST(ProgressEvent, CarriesCountsSpeedAndEtaOrNull) {
    ProgressTicker::Sample sample{10, 20, 2.5, 4.0};
    EXPECT_EQ(progress_event(7, sample).dump(),
              R"({"eta":4.0,"got":10,"id":7,"speed":2.5,"state":"downloading","total":20,)"
              R"("type":"job"})");
    sample.speed = INFINITY;
    sample.eta = NAN;
    const Json event = progress_event(7, sample);
    EXPECT_TRUE(event["speed"].is_null());
    EXPECT_TRUE(event["eta"].is_null());
}

// The body would wait up to a minute and then report its own error, but a raised flag wins over
// that text. The other thread may raise it before or after the wait begins, and both orders must
// end the same way.
TEST(UntilCancelled, AnAbandonedStepAnswersCancelled) {
    auto flag = make_cancel_flag();
    std::thread raise([flag] { flag->store(true); });
    const auto result = until_cancelled<int>(
        [](const CancelFlag& cancel) -> Result<int> {
            cancel->wait_for(std::chrono::minutes(1));
            return error("abandoned");
        },
        flag);
    raise.join();
    EXPECT_EQ(result.error(), "cancelled");

    // A step that ends by itself answers for itself.
    const auto plain = until_cancelled<int>([](const CancelFlag&) -> Result<int> { return 4; },
                                            make_cancel_flag());
    EXPECT_EQ(*plain, 4);
    const auto failed = until_cancelled<int>(
        [](const CancelFlag&) -> Result<int> { return error("This video is private."); },
        make_cancel_flag());
    EXPECT_EQ(failed.error(), "This video is private.");
}

// The download step against a loopback media host and a fake engine.
class DownloadStepTest : public test::JobFixture {
protected:
    // With parts of 2 MiB the video splits at 0, 2 and 4 MiB, its last part being 1 MiB and 3
    // bytes, while the audio fits in one part. Tests below refuse parts by these offsets.
    void SetUp() override {
        m_server.start();
        m_video = MediaServer::pattern(5 * MiB + 3, 1);
        m_audio = MediaServer::pattern(MiB + 5, 2);
    }

    // Serves generation `g` of the links: /v<g> and /a<g>, each answering
    // 403 to its parts while `expired(g)` holds.
    void serve_generation(int g, std::function<bool(const MediaServer::Request&)> expired = {},
                          std::uint64_t throttle = 0) {
        for (auto [kind, body] : {std::pair{"/v", &m_video}, std::pair{"/a", &m_audio}}) {
            MediaServer::File file;
            file.body = std::make_shared<const std::string>(*body);
            file.throttle = throttle;
            // Probes are let through even on an expired link, so the 403 appears on part requests.
            // With an empty predicate the links stay good.
            file.script = [expired](const MediaServer::Request& r) {
                MediaServer::Fault f;
                if (expired && !r.is_probe() && expired(r)) {
                    f.status = 403;
                }
                return f;
            };
            m_server.serve(kind + std::to_string(g), std::move(file));
        }
    }

    nlohmann::json answer(int g, const std::string& video_format = "136", bool with_audio = true) {
        std::vector<nlohmann::json> formats = {
            test::answer_format(video_format, m_server.url("/v" + std::to_string(g)),
                                m_video.size(), "avc1.4d401f", "none", "mp4", "720p")};
        if (with_audio) {
            formats.push_back(test::answer_format("140", m_server.url("/a" + std::to_string(g)),
                                                  m_audio.size(), "none", "mp4a.40.2", "m4a",
                                                  "medium"));
        }
        return test::video_answer(k_id, "Loopback", formats);
    }

    // A refresh rewrites the links inside these records, so each run needs new ones. The counters
    // start over with them, and expected covers just the streams prepared here.
    void prepare_streams(int g, bool with_audio = true) {
        m_streams.clear();
        m_streams.push_back(make_video_stream(
            m_dir.path(), 1,
            StreamFormat{"136", m_server.url("/v" + std::to_string(g)), m_video.size()}));
        if (with_audio) {
            m_streams.push_back(make_audio_stream(
                m_dir.path(), 1,
                StreamFormat{"140", m_server.url("/a" + std::to_string(g)), m_audio.size()}));
        }
        m_counters.expected = m_video.size() + (with_audio ? m_audio.size() : 0);
        m_counters.received = 0;
    }

    // The client, streams, counters and engine go in as plain pointers to what the fixture owns,
    // so they must outlive the step. The progress events have to carry the job id 42.
    DownloadStepInputs inputs(std::uint64_t connections = 4) {
        DownloadStepInputs in;
        in.shell = m_shell;
        in.job_id = 42;
        in.video_id = k_id;
        in.p = 720;
        in.client = m_client.get();
        in.streams = &m_streams;
        in.connections = connections;
        in.counters = &m_counters;
        in.cancel = m_cancel;
        in.engine = m_engine.get();
        return in;
    }

    std::vector<Json> progress_events() {
        std::vector<Json> out;
        for (auto& e : m_shell->events()) {
            if (e.contains("speed")) {
                out.push_back(e);
            }
        }
        return out;
    }

    // The comparison sits inside EXPECT_TRUE because EXPECT_EQ would print megabytes of file
    // content on a mismatch.
    void expect_streams_complete() {
        EXPECT_TRUE(test::read_text(m_streams[0].temp_path()) == m_video);
        if (m_streams.size() > 1) {
            EXPECT_TRUE(test::read_text(m_streams[1].temp_path()) == m_audio);
        }
    }

    std::size_t look_ups() const { return m_home.look_ups(); }

    const std::string k_id = "dlStepTest1";
    const std::shared_ptr<Engine> m_engine = test::test_engine();
    const std::shared_ptr<HttpClient> m_client = test::test_client();
    std::string m_video;
    std::string m_audio;
    std::vector<StreamDownload> m_streams;
    ByteCounters m_counters;
    CancelFlag m_cancel = make_cancel_flag();
};

TEST_F(DownloadStepTest, BothStreamsAtOnceWithProgressEveryQuarterSecond) {
    serve_generation(0, {}, 4 * MiB);
    prepare_streams(0);
    ASSERT_TRUE(download_all_streams(inputs(8)).ok());
    expect_streams_complete();
    EXPECT_EQ(m_counters.received.load(), m_video.size() + m_audio.size());

    // Video with 6 connections and audio with 2, both running together.
    EXPECT_GT(m_server.peak_in_flight(), 2u);
    EXPECT_LE(m_server.peak_in_flight(), 8u);

    const auto progress = progress_events();
    ASSERT_FALSE(progress.empty());
    for (auto& e : progress) {
        EXPECT_EQ(e["type"], "job");
        EXPECT_EQ(e["id"], 42);
        EXPECT_EQ(e["state"], "downloading");
        EXPECT_EQ(e["total"], m_video.size() + m_audio.size());
        EXPECT_FALSE(e.contains("title"));
    }
    // No last event once the step has ended.
    const auto after = m_shell->events().size();
    // The wait is longer than the quarter second in the test's name, so a ticker left running
    // would add an event.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(m_shell->events().size(), after);
}

TEST_F(DownloadStepTest, AnExpiredLinkIsRefreshedAndOnlyMissingPartsAreFetched) {
    // Generation 0 refuses the video's middle part for good; the engine
    // hands out generation 1.
    serve_generation(0, [](const MediaServer::Request& r) { return r.first == 2 * MiB; });
    // The refusal above touches the video alone: the audio is 1 MiB and 5 bytes long and has no
    // part starting at 2 MiB.
    serve_generation(1);
    test::install_answering_engine(m_home, {answer(1)});
    prepare_streams(0);
    ASSERT_TRUE(download_all_streams(inputs(3)).ok());
    expect_streams_complete();
    EXPECT_EQ(look_ups(), 1u);

    // Parts 0 and 4 MiB of the video were done before the refresh.
    std::vector<std::string> refetched;
    for (auto& r : m_server.requests("/v1")) {
        if (!r.is_probe()) {
            refetched.push_back(r.range);
        }
    }
    // A byte range includes its last byte, so the part ends one before 4 MiB. Comparing the whole
    // list also catches a part fetched twice.
    EXPECT_EQ(refetched, std::vector<std::string>{"bytes=2097152-4194303"});
    EXPECT_EQ(m_streams[0].format().url, m_server.url("/v1"));
    // The refreshed look-up is in the cache.
    ASSERT_TRUE(m_engine->cache().fresh(k_id));
}

TEST_F(DownloadStepTest, ThreeRefreshesThenTheFourthExpiryEndsTheStep) {
    // Generation 0 comes from prepare_streams and each look-up brings the next one. The refusal of
    // generation 3 is thus the fourth expiry, when all three refreshes are used up.
    for (int g = 0; g <= 3; ++g) {
        serve_generation(g, [](const MediaServer::Request&) { return true; });
    }
    test::install_answering_engine(m_home, {answer(1), answer(2), answer(3)});
    prepare_streams(0, false);
    const Status result = download_all_streams(inputs(1));
    EXPECT_EQ(result.error(), "expired");
    EXPECT_EQ(look_ups(), 3u);
    for (int g = 0; g <= 3; ++g) {
        EXPECT_FALSE(m_server.requests("/v" + std::to_string(g)).empty()) << g;
    }
}

TEST_F(DownloadStepTest, ARefreshThatCannotKeepTheFormatsEndsExpired) {
    struct Case {
        const char* name;
        nlohmann::json answer;
    };
    serve_generation(0, [](const MediaServer::Request&) { return true; });
    // These links work, so an expired result has to come from the changed format list and not from
    // another 403.
    serve_generation(1);
    const Case cases[] = {
        {"another format id", answer(1, "398")},
        {"no audio any more", answer(1, "136", false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects one look-up, so the record of calls is removed to start the count from
        // zero.
        std::filesystem::remove(m_home.calls_file());
        test::install_answering_engine(m_home, {c.answer});
        prepare_streams(0);
        EXPECT_EQ(download_all_streams(inputs(2)).error(), "expired");
        EXPECT_EQ(look_ups(), 1u);
    }
}

TEST_F(DownloadStepTest, ARefreshWhoseLookUpFailsEndsWithItsText) {
    serve_generation(0, [](const MediaServer::Request&) { return true; });
    m_home.install_engine("echo 'ERROR: [youtube] x: Private video. Sign in' >&2\nexit 1\n");
    prepare_streams(0);
    EXPECT_EQ(download_all_streams(inputs(2)).error(), "This video is private.");
}

TEST_F(DownloadStepTest, AMissingAudioRecordIgnoresTheNewAudio) {
    serve_generation(0, [](const MediaServer::Request& r) { return r.first == 0; });
    serve_generation(1);
    test::install_answering_engine(m_home, {answer(1)});
    // Only the video is prepared, while the new answer lists audio too. The extra format must not
    // make the refresh fail.
    prepare_streams(0, false);
    ASSERT_TRUE(download_all_streams(inputs(2)).ok());
    expect_streams_complete();
}

TEST_F(DownloadStepTest, ACancelStopsTheStepAndItsProgress) {
    // At 256 KiB per second a 2 MiB part takes about eight seconds, so the cancel lands well
    // before the end. The received count staying below the total confirms it.
    serve_generation(0, {}, 256 * 1024);
    prepare_streams(0);
    std::thread cancel([this] {
        // Once the step is under way and has told of its progress.
        m_shell->wait_until([](const std::vector<Json>& events) {
            return std::any_of(events.begin(), events.end(),
                               [](const Json& e) { return e.contains("speed"); });
        });
        m_cancel->store(true);
    });
    const Status result = download_all_streams(inputs(4));
    cancel.join();
    EXPECT_EQ(result.error(), "cancelled");
    EXPECT_FALSE(progress_events().empty());
    EXPECT_LT(m_counters.received.load(), m_video.size() + m_audio.size());
    const auto after = m_shell->events().size();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(m_shell->events().size(), after);
}

TEST_F(DownloadStepTest, ACancelDuringARefreshLookUpStopsItToo) {
    serve_generation(0, [](const MediaServer::Request&) { return true; });
    serve_generation(1);
    // An engine that would answer only after ten minutes: the step must not
    // wait for it once the job is cancelled.
    test::install_answering_engine(m_home, {answer(1)}, 600.0);
    prepare_streams(0);
    // Waiting for the first counted look-up makes the cancel land while the engine holds back its
    // answer, not during the retries of the parts.
    std::thread cancel([this] {
        // The refresh starts after three refused attempts (1.5 s of waits).
        while (look_ups() == 0) {
            std::this_thread::sleep_for(20ms);
        }
        m_cancel->store(true);
    });
    const Status result = download_all_streams(inputs(2));
    cancel.join();
    EXPECT_EQ(result.error(), "cancelled");
}

TEST_F(DownloadStepTest, AfterARefreshTheReceivedCountIsWhatIsOnDisk) {
    // The audio refuses its one part; the video finishes its three first.
    serve_generation(0,
                     [](const MediaServer::Request& r) { return r.path == "/a0" && r.first == 0; });
    serve_generation(
        1, [](const MediaServer::Request&) { return false; }, 512 * 1024);
    test::install_answering_engine(m_home, {answer(1)});
    prepare_streams(0);
    // Starting at the maximum lets the first reading replace it. If the watcher sees no request
    // for the new audio link, the maximum stays and the upper check fails.
    std::atomic<std::uint64_t> lowest_after_refresh{UINT64_MAX};
    std::atomic<bool> stop{false};
    std::thread watch([&] {
        while (!stop) {
            if (!m_server.requests("/a1").empty()) {
                lowest_after_refresh =
                    std::min(lowest_after_refresh.load(), m_counters.received.load());
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    ASSERT_TRUE(download_all_streams(inputs(4)).ok());
    stop = true;
    watch.join();
    expect_streams_complete();
    // The video's three parts count as 3 x 2 MiB from then on.
    EXPECT_GE(lowest_after_refresh.load(), 3 * 2 * MiB);
    // Both streams together are 6 MiB and 8 bytes, so the two checks leave the lowest reading only
    // the eight values from 6 MiB to 6 MiB + 7.
    EXPECT_LT(lowest_after_refresh.load(), m_video.size() + m_audio.size());
}

} // namespace
} // namespace twk
