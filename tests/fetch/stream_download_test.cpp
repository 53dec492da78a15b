/*
 * Checks how a stream is cut into 2 MiB parts, how its total is read, and how download_stream
 * behaves against a scripted media server. A fixture test registers a body with a script that
 * returns a Fault for a request, runs the download, then compares the file on disk, the byte
 * counters and the server's list of requests. The download first probes with a one-byte range to
 * learn the total, then fetches the missing parts, and a failure comes back as "expired",
 * "network" or "disk: ...". The fixture's path, file and body describe the latest serve() call, so
 * a case must be checked before the next one is served.
 */
#include "fetch/stream_download.hpp"
#include "support/http_client.hpp"
#include "support/media_server.hpp"
#include "support/temp_dir.hpp"

#include <future>
#include <gtest/gtest.h>

namespace twk {
namespace {

using test::MediaServer;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1024 * 1024;

// Drains the walk into a list, so a test can compare the order of the offsets as well as their
// set.
std::vector<std::uint64_t> all_missing(std::set<std::uint64_t> done, std::uint64_t total) {
    MissingParts walk(std::move(done), total);
    std::vector<std::uint64_t> offsets;
    // The loop tests whether the optional holds a value, not the value itself, so offset 0 does
    // not end it.
    while (const auto offset = walk.next()) {
        offsets.push_back(*offset);
    }
    return offsets;
}

TEST(MissingParts, CoversEveryPartBelowTheTotal) {
    struct Case {
        std::set<std::uint64_t> done;
        std::uint64_t total;
        std::vector<std::uint64_t> missing;
    };
    // A total on a 2 MiB boundary adds no empty part: 2 MiB gives one part, and one byte more
    // starts a second. With 6 MiB + 5 the parts start at 0, 2, 4 and 6 MiB, and the done one at 2
    // MiB drops out.
    const Case cases[] = {
        {{}, 0, {}},
        {{}, 1, {0}},
        {{}, 2 * MiB, {0}},
        {{}, 2 * MiB + 1, {0, 2 * MiB}},
        {{}, 4 * MiB, {0, 2 * MiB}},
        {{2 * MiB}, 6 * MiB + 5, {0, 4 * MiB, 6 * MiB}},
        {{0, 2 * MiB}, 4 * MiB, {}},
        // A part done under a larger earlier total is simply not asked for.
        {{8 * MiB}, 3 * MiB, {0, 2 * MiB}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(all_missing(c.done, c.total), c.missing) << "total " << c.total;
    }
}

TEST(ContentRangeTotal, ReadsTheTextAfterTheLastSlash) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> total;
    };
    // Without a slash the whole text is the number, and a leading plus is accepted. Zero, an empty
    // number, trailing text and a value one above UINT64_MAX give no total. The header as a whole
    // matters too: a control byte before the slash spoils a good number, while a tab does not.
    const Case cases[] = {
        {"bytes 0-0/5242880", 5242880},
        {"bytes 0-0/+17", 17},
        {"4096", 4096},
        {"a/b/77", 77},
        {"bytes 0-0/18446744073709551615", UINT64_MAX},
        {"bytes 0-0/18446744073709551616", std::nullopt},
        {"bytes 0-0/*", std::nullopt},
        {"bytes 0-0/0", std::nullopt},
        {"bytes 0-0/", std::nullopt},
        {"bytes 0-0/+", std::nullopt},
        {"bytes 0-0/-5", std::nullopt},
        {"bytes 0-0/12 ", std::nullopt},
        {"bytes\t0-0/12", 12},
        {"bytes 0-0\x01/12", std::nullopt},
        {"bytes 0-0/1\xC3\xA9", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(content_range_total(c.value), c.total) << c.value;
    }
}

// Video and audio of one job share folder, process id and job number, so the suffix alone keeps
// their files apart.
TEST(StreamRecords, TemporaryNamesCarryProcessAndJob) {
    const StreamFormat format{"137", "https://x/v", 10, false};
    const auto video = make_video_stream("/save", 7, format);
    const auto audio = make_audio_stream("/save", 7, StreamFormat{"140", "https://x/a", 5, false});
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(video.temp_path(), "/save/.twk-" + pid + "-7.video");
    EXPECT_EQ(audio.temp_path(), "/save/.twk-" + pid + "-7.audio");
    EXPECT_EQ(audio.format().format_id, "140");
    EXPECT_EQ(audio.format().size, 5u);
    EXPECT_TRUE(audio.done_parts().empty());
}

// The offered records differ from the stored one in size and is_webm as well, which shows that a
// refresh copies the URL and nothing else. A different format id returns false and leaves the old
// URL in place.
TEST(StreamRecords, RefreshKeepsEverythingButTheUrlAndOnlyForTheSameFormat) {
    StreamDownload stream("/t", StreamFormat{"137", "https://old", 10, true});
    EXPECT_FALSE(stream.refresh_url(StreamFormat{"136", "https://other", 99, false}));
    EXPECT_EQ(stream.format().url, "https://old");
    EXPECT_TRUE(stream.refresh_url(StreamFormat{"137", "https://new", 99, false}));
    const auto format = stream.format();
    EXPECT_EQ(format.url, "https://new");
    EXPECT_EQ(format.size, 10u);
    EXPECT_TRUE(format.is_webm);
}

// Members are built in declaration order, so SSL_CERT_FILE is set before the server and the client
// exist. Keep m_ca first when adding members.
class StreamDownloadTest : public ::testing::Test {
protected:
    void SetUp() override { m_server.start(); }

    // Serves `body` at /media with the given behaviour and a record whose
    // look-up size is `looked_up_size`.
    // Each call serves at a path and writes to a file of its own.
    StreamDownload serve(std::string body, MediaServer::Script script = {},
                         std::optional<std::uint64_t> looked_up_size = std::nullopt,
                         std::uint64_t throttle = 0) {
        MediaServer::File file;
        // The server's file and the fixture share one string, so expect_file_matches() compares
        // with the very bytes that were served.
        m_body = std::make_shared<const std::string>(std::move(body));
        file.body = m_body;
        file.script = std::move(script);
        file.throttle = throttle;
        // The serial goes up before use, giving media1, media2 and so on. Cases looped within one
        // test therefore see neither each other's requests nor each other's files.
        const std::string name = "media" + std::to_string(++m_serial);
        m_path = "/" + name;
        m_file = m_dir / name;
        m_server.serve(m_path, std::move(file));
        // An explicit 0 is kept as a looked-up size of zero; the body's size stands in when the
        // argument is left out.
        const std::uint64_t size = looked_up_size.value_or(m_body->size());
        // The counters outlive a case, so they are set again here. The expected count starts at
        // the looked-up size, because the download later corrects it by the difference to the
        // probed total.
        m_counters.expected = size;
        m_counters.received = 0;
        m_server.reset_peak();
        return StreamDownload(m_file, StreamFormat{"137", m_server.url(m_path), size});
    }

    // Leaves out the probes of the latest served path, so counts and ranges speak of parts alone.
    // A one-byte stream is the exception to mind: its part has the probe's range, so this filter
    // cannot tell them apart.
    std::vector<MediaServer::Request> part_requests() const {
        std::vector<MediaServer::Request> parts;
        for (auto& r : m_server.requests(m_path)) {
            if (!r.is_probe()) {
                parts.push_back(r);
            }
        }
        return parts;
    }

    // A failed ASSERT here leaves this helper but not the calling test, which goes on to its next
    // check.
    void expect_file_matches() const {
        const std::string got = test::read_text(m_file);
        ASSERT_EQ(got.size(), m_body->size());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of both strings.
        EXPECT_TRUE(got == *m_body) << "the downloaded bytes differ from the served ones";
    }

    // Shortens the waits but not the number of tries: three probe waits still mean three probes.
    // The 400 ms chunk deadline must stay well below the stalls that tests script, or a stalled
    // answer would finish instead of being given up.
    static DownloadTimings quick() {
        DownloadTimings t;
        t.probe_waits = {0ms, 20ms, 60ms};
        t.chunk_deadline = 400ms;
        t.retry_base = 5ms;
        return t;
    }

    test::ScopedEnv m_ca{"SSL_CERT_FILE", test::TestHttpsServer::ca_file()};
    test::TempDir m_dir;
    MediaServer m_server;
    const std::shared_ptr<HttpClient> m_client = test::test_client();
    std::shared_ptr<const std::string> m_body;
    std::string m_path;
    std::filesystem::path m_file;
    int m_serial = 0;
    ByteCounters m_counters;
};

TEST_F(StreamDownloadTest, FetchesEveryPartInRangesWithTheBrowserAgent) {
    struct Case {
        std::uint64_t size;
        std::uint64_t connections;
        std::vector<std::string> ranges;
    };
    // Range ends are inclusive and the last part is cut at the total: 4 MiB + 10 leaves
    // 4194304-4194313, ten bytes. The case with 0 connections must still download.
    const Case cases[] = {
        {1, 4, {"bytes=0-0"}},
        {4 * MiB, 4, {"bytes=0-2097151", "bytes=2097152-4194303"}},
        {4 * MiB + 10, 0, {"bytes=0-2097151", "bytes=2097152-4194303", "bytes=4194304-4194313"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto stream = serve(MediaServer::pattern(c.size, static_cast<std::uint32_t>(c.size)));
        ASSERT_TRUE(download_stream(*m_client, stream, m_counters, c.connections).ok());
        expect_file_matches();

        const auto all = m_server.requests(m_path);
        // The list of part ranges is copied from the second request on, so an empty list has to
        // stop the test here.
        ASSERT_FALSE(all.empty());
        EXPECT_TRUE(all.front().is_probe());
        std::vector<std::string> ranges;
        // The part of a one-byte stream asks what the probe asked.
        for (auto& r : std::vector(all.begin() + 1, all.end())) {
            ranges.push_back(r.range);
        }
        for (auto& r : all) {
            EXPECT_EQ(r.user_agent, k_browser_user_agent);
        }
        // Parallel parts may arrive in any order. Dropping the six characters of "bytes=" lets
        // stoull read the start and stop at the dash; sorting as text would put 10485760 before
        // 2097152.
        std::sort(ranges.begin(), ranges.end(), [](auto& a, auto& b) {
            return std::stoull(a.substr(6)) < std::stoull(b.substr(6));
        });
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_EQ(m_counters.received.load(), c.size);
        // One entry per part is recorded, whichever connection fetched it.
        EXPECT_EQ(stream.done_parts().size(), c.ranges.size());
    }
}

TEST_F(StreamDownloadTest, ResumesBrokenResponsesWhereTheyStopped) {
    // Every part's first two answers break off after some bytes; those
    // attempts wrote data, so they never count towards giving up.
    auto stream = serve(MediaServer::pattern(9 * MiB + 77), [](const MediaServer::Request& r) {
        MediaServer::Fault f;
        if (!r.is_probe() && r.attempt <= 2) {
            // Part 0 gets 300000 bytes, then 600000 more from there, so its third request starts
            // at 900000 and brings the rest. The last part, 1 MiB + 77 bytes, is still longer than
            // 900000, so both breaks happen in it too.
            f.drop_after = 300000 * r.attempt;
        }
        return f;
    });
    ASSERT_TRUE(download_stream(*m_client, stream, m_counters, 3, quick()).ok());
    expect_file_matches();
    // Equality shows that resumed bytes are counted once, with nothing added for the broken
    // attempts.
    EXPECT_EQ(m_counters.received.load(), m_body->size());
    // The second request of part 0 resumes at the first drop.
    bool resumed = false;
    for (auto& r : part_requests()) {
        resumed = resumed || r.range == "bytes=300000-2097151";
    }
    EXPECT_TRUE(resumed);
}

TEST_F(StreamDownloadTest, AnAttemptThatFetchedBytesStartsTheCountTowardsGivingUpAfresh) {
    // Part 0's answers in order: k_break sends 100000 bytes and breaks off,
    // a status refuses with no bytes; later attempts are served. More than
    // ten attempts fail in each case, but never ten in a row without bytes.
    constexpr int k_break = 0;
    struct Case {
        const char* name;
        std::vector<int> answers;
        std::size_t attempts;
    };
    // Nine refusals, one answer with bytes, nine refusals: 19 failed attempts, with the 20th
    // served. A count that ran on over the broken answer would reach ten at the first refusal
    // after it.
    std::vector<int> around(9, 500);
    around.push_back(k_break);
    around.insert(around.end(), 9, 500);
    const Case cases[] = {
        // 2 MiB in 100000 bytes a time: the 21st attempt brings the rest.
        {"every answer breaks off", std::vector<int>(21, k_break), 21},
        {"nine refusals either side of a broken answer", around, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = serve(
            MediaServer::pattern(3 * MiB, 5), [answers = c.answers](const MediaServer::Request& r) {
                MediaServer::Fault f;
                // Testing for a start below 2 MiB rather than at 0 also catches resumed requests
                // of part 0, and leaves part 1 alone. Attempts count from 1, hence the index less
                // one.
                if (!r.is_probe() && r.first < 2 * MiB && r.attempt <= answers.size()) {
                    const int answer = answers[r.attempt - 1];
                    if (answer == k_break) {
                        // Twenty breaks bring 2000000 of 2097152 bytes. The 21st request asks for
                        // 97152, less than this limit, so it completes although the table still
                        // lists it as a break.
                        f.drop_after = 100000;
                    } else {
                        f.status = answer;
                    }
                }
                return f;
            });
        const Status result = download_stream(*m_client, stream, m_counters, 1, quick());
        ASSERT_TRUE(result.ok()) << result.error();
        expect_file_matches();
        std::size_t attempts = 0;
        for (auto& r : part_requests()) {
            // Adds 1 for each request that belongs to part 0, resumed ones included.
            attempts += r.first < 2 * MiB;
        }
        EXPECT_EQ(attempts, c.attempts);
    }
}

TEST_F(StreamDownloadTest, AStalledResponseIsRetriedFromItsPosition) {
    auto stream = serve(MediaServer::pattern(3 * MiB), [](const MediaServer::Request& r) {
        MediaServer::Fault f;
        if (!r.is_probe() && r.first == 0 && r.attempt == 1) {
            f.stall_after = 100000;
            // Far longer than the 400 ms chunk deadline from quick(), so the client has to drop
            // the answer and ask again from byte 100000, keeping what it already wrote.
            f.stall_for = 5s;
        }
        return f;
    });
    ASSERT_TRUE(download_stream(*m_client, stream, m_counters, 2, quick()).ok());
    expect_file_matches();
    const auto parts = part_requests();
    EXPECT_TRUE(std::any_of(parts.begin(), parts.end(),
                            [](auto& r) { return r.range == "bytes=100000-2097151"; }));
}

// The surplus must not reach the file, where it would overlap the next part, nor the received
// counter. Three requests for three parts show that an overlong answer counts as a success and is
// not retried.
TEST_F(StreamDownloadTest, CutsABodyThatRunsPastThePart) {
    auto stream = serve(MediaServer::pattern(5 * MiB), [](const MediaServer::Request& r) {
        MediaServer::Fault f;
        f.overrun = r.is_probe() ? 0 : 70000;
        return f;
    });
    ASSERT_TRUE(download_stream(*m_client, stream, m_counters, 2).ok());
    expect_file_matches();
    EXPECT_EQ(part_requests().size(), 3u);
    EXPECT_EQ(m_counters.received.load(), m_body->size());
}

TEST_F(StreamDownloadTest, APartEndsAtItsLastByteThoughTheAnswerSaysMoreIsToCome) {
    // Each answer sends exactly its range, then pauses for longer than this
    // test waits, while its headers (a longer Content-Length, or a chunked
    // body without its end) say that more is to come. A part that waited
    // for the rest would hold the stream until its 20 s chunk deadline.
    struct Case {
        const char* name;
        std::uint64_t announce_extra;
        std::uint64_t overrun;
    };
    // The script takes the case by value because the server keeps the script beyond this
    // statement.
    for (const Case c : {Case{"longer length", 5000, 0}, Case{"unfinished chunks", 0, 5000}}) {
        SCOPED_TRACE(c.name);
        auto stream = serve(MediaServer::pattern(4 * MiB + 10), [c](const MediaServer::Request& r) {
            MediaServer::Fault f;
            if (!r.is_probe()) {
                f.announce_extra = c.announce_extra;
                f.overrun = c.overrun;
                // The range is inclusive, so its length needs the extra one: 4194304-4194313 is
                // ten bytes. The pause thus starts exactly after the part's last byte.
                f.stall_after = *r.last - r.first + 1;
                f.stall_for = 60s;
            }
            return f;
        });
        // Running the download on another thread lets the test notice a hang after 15 s, before
        // the 20 s deadline could end it. The future from std::async waits for its task when
        // destroyed, so the references the task holds stay valid even if the ASSERT returns early.
        auto download = std::async(
            std::launch::async, [&] { return download_stream(*m_client, stream, m_counters, 1); });
        ASSERT_EQ(download.wait_for(15s), std::future_status::ready) << "a part waited for more";
        const Status result = download.get();
        ASSERT_TRUE(result.ok()) << result.error();
        expect_file_matches();
        EXPECT_EQ(m_counters.received.load(), m_body->size());
        // Each part was asked for once, and the next one only after it.
        std::vector<std::string> ranges;
        for (auto& r : part_requests()) {
            ranges.push_back(r.range);
        }
        EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-2097151", "bytes=2097152-4194303",
                                                    "bytes=4194304-4194313"}));
    }
}

TEST_F(StreamDownloadTest, AnAnswerForOtherBytesIsNeverWritten) {
    struct Case {
        const char* name;
        std::size_t shifted_attempts;
        const char* error;
    };
    // Two shifted answers leave room for a good third one, while 1000 is more than the ten
    // fruitless attempts a part is allowed, so the second case can end in nothing but giving up.
    for (const Case c :
         {Case{"first answers shifted", 2, nullptr}, Case{"always shifted", 1000, "network"}}) {
        SCOPED_TRACE(c.name);
        auto stream = serve(MediaServer::pattern(4 * MiB + 9),
                            [n = c.shifted_attempts](const MediaServer::Request& r) {
                                MediaServer::Fault f;
                                if (!r.is_probe() && r.attempt <= n) {
                                    f.shift = 1000;
                                }
                                return f;
                            });
        const Status result = download_stream(*m_client, stream, m_counters, 2, quick());
        if (c.error != nullptr) {
            EXPECT_EQ(result.error(), c.error);
            // Bytes from a wrong position must not count as progress, either in the counter or
            // towards a fresh run of attempts.
            EXPECT_EQ(m_counters.received.load(), 0u);
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.error();
        expect_file_matches();
        EXPECT_EQ(m_counters.received.load(), m_body->size());
    }
}

TEST_F(StreamDownloadTest, TheProbeTotalCorrectsSizeAndExpectedBytes) {
    struct Case {
        std::uint64_t looked_up;
        std::uint64_t extra_expected; // another stream's share of the counter
    };
    // The looked-up size is too small, too large, then zero, so the correction has to work in both
    // directions.
    for (const Case c : {Case{1000, 500}, Case{9 * MiB, 500}, Case{0, 0}}) {
        SCOPED_TRACE(c.looked_up);
        auto stream = serve(MediaServer::pattern(3 * MiB + 1), {}, c.looked_up);
        // Replaces the value set by serve() to add another stream's share. In the first case 1000
        // + 500 must become 3145729 + 500: the download swaps its own share and leaves the 500
        // untouched.
        m_counters.expected = c.looked_up + c.extra_expected;
        ASSERT_TRUE(download_stream(*m_client, stream, m_counters, 4).ok());
        expect_file_matches();
        EXPECT_EQ(stream.format().size, 3 * MiB + 1);
        EXPECT_EQ(m_counters.expected.load(), 3 * MiB + 1 + c.extra_expected);
    }
}

TEST_F(StreamDownloadTest, ProbeOutcomes) {
    struct Case {
        const char* name;
        MediaServer::Script script;
        std::optional<std::string> announced;
        const char* error; // nullptr for success
        std::size_t probes;
    };
    // A status of 0 in the Fault means the request is served normally, so parts would succeed if
    // the download went on to them after a refused probe.
    const auto refuse_probe = [](int status) {
        return [status](const MediaServer::Request& r) {
            MediaServer::Fault f;
            f.status = r.is_probe() ? status : 0;
            return f;
        };
    };
    // 403 and 410 end the probe at the first answer. Other failures, including an answer without a
    // usable total, take all three tries before "network".
    const Case cases[] = {
        {"403 at once", refuse_probe(403), {}, "expired", 1},
        {"410 at once", refuse_probe(410), {}, "expired", 1},
        {"500 three times", refuse_probe(500), {}, "network", 3},
        {"no total", {}, "*", "network", 3},
        {"zero total", {}, "0", "network", 3},
        // The answer's headers decide; its body is never waited for.
        {"403 whose body never comes",
         [](const MediaServer::Request& r) {
             MediaServer::Fault f;
             f.status = r.is_probe() ? 403 : 0;
             f.stall_after = 0;
             f.stall_for = 2s;
             return f;
         },
         {},
         "expired",
         1},
        {"200 without a range",
         [](const MediaServer::Request&) {
             MediaServer::Fault f;
             f.ignore_range = true;
             return f;
         },
         {},
         "network",
         3},
        {"two failures then an answer",
         [](const MediaServer::Request& r) {
             MediaServer::Fault f;
             f.status = r.is_probe() && r.attempt <= 2 ? 503 : 0;
             return f;
         },
         {},
         nullptr,
         3},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MediaServer::File file;
        // Set up by hand rather than through serve(), which has no parameter for the announced
        // total.
        file.body = std::make_shared<const std::string>(MediaServer::pattern(1000));
        file.script = c.script;
        file.announced_total = c.announced;
        const std::string path = "/probe" + std::to_string(n++);
        m_server.serve(path, std::move(file));
        // Dropping the leading slash turns the request path into a plain file name inside the
        // temporary folder.
        StreamDownload stream(m_dir / path.substr(1), StreamFormat{"1", m_server.url(path), 1000});
        const Status result = download_stream(*m_client, stream, m_counters, 4, quick());
        if (c.error == nullptr) {
            EXPECT_TRUE(result.ok()) << result.error();
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
        }
        std::size_t probes = 0;
        std::size_t parts = 0;
        for (auto& r : m_server.requests(path)) {
            (r.is_probe() ? probes : parts) += 1;
        }
        EXPECT_EQ(probes, c.probes);
        // A failed probe must end the call before a part is requested.
        if (c.error != nullptr) {
            EXPECT_EQ(parts, 0u);
        }
    }
}

TEST_F(StreamDownloadTest, TheProbeWaitsOneThenThreeSeconds) {
    auto stream = serve(MediaServer::pattern(10), [](const MediaServer::Request&) {
        MediaServer::Fault f;
        f.status = 500;
        return f;
    });
    const auto start = std::chrono::steady_clock::now();
    // Uses the default timings, not quick(), since the real waits are what is measured: 1 s + 3 s
    // gives the 4 s floor.
    const Status result = download_stream(*m_client, stream, m_counters, 1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.error(), "network");
    // The waits are the floor: the attempts cannot come sooner.
    EXPECT_GE(waited, 4s);
}

TEST_F(StreamDownloadTest, PartAnswersWithoutBytesGiveUpByTheirRule) {
    struct Case {
        const char* name;
        std::vector<int> statuses; // for part 0's attempts; later ones serve
        const char* error;
        std::size_t attempts;
        // The refusals send their headers and then nothing more.
        bool bodies_never_come = false;
    };
    // A 403 or 410 ends the part as "expired" when it is at least the third fruitless attempt,
    // whatever the earlier ones were. So 500 500 403 stops at three, while 403 403 500 403 passes
    // the third, a 500, and stops at the fourth. Other failures run on to the tenth attempt and
    // give "network".
    const Case cases[] = {
        {"403 403 403, bodies never come", {403, 403, 403}, "expired", 3, true},
        {"500 then data, body never comes", {500}, nullptr, 2, true},
        {"500 500 403", {500, 500, 403}, "expired", 3},
        {"403 403 500 403", {403, 403, 500, 403}, "expired", 4},
        {"410 410 410", {410, 410, 410}, "expired", 3},
        {"403 403 then data", {403, 403}, nullptr, 3},
        {"ten 500s", std::vector<int>(10, 500), "network", 10},
        {"nine 500s then data", std::vector<int>(9, 500), nullptr, 10},
        {"ranges ignored", std::vector<int>(10, 200), "network", 10},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MediaServer::File file;
        file.body = std::make_shared<const std::string>(MediaServer::pattern(3 * MiB, 9));
        file.script = [statuses = c.statuses,
                       stall = c.bodies_never_come](const MediaServer::Request& r) {
            MediaServer::Fault f;
            if (!r.is_probe() && r.first == 0 && r.attempt <= statuses.size()) {
                const int status = statuses[r.attempt - 1];
                // In the table 200 stands for an answer that ignores the range, so it becomes a
                // flag and the status override stays off.
                f.ignore_range = status == 200;
                f.status = status == 200 ? 0 : status;
                if (stall) {
                    f.stall_after = 0;
                    f.stall_for = 3s;
                }
            }
            return f;
        };
        const std::string path = "/part" + std::to_string(n++);
        m_server.serve(path, file);
        StreamDownload stream(m_dir / path.substr(1),
                              StreamFormat{"1", m_server.url(path), 3 * MiB});
        const Status result = download_stream(*m_client, stream, m_counters, 1, quick());
        std::size_t attempts = 0;
        for (auto& r : m_server.requests(path)) {
            // No answer here breaks off after some bytes, so each attempt at part 0 starts at byte
            // 0 and this finds them all.
            attempts += !r.is_probe() && r.first == 0;
        }
        EXPECT_EQ(attempts, c.attempts);
        if (c.error == nullptr) {
            EXPECT_TRUE(result.ok()) << result.error();
            EXPECT_TRUE(test::read_text(m_dir / path.substr(1)) == *file.body);
            continue;
        }
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        // With one connection, the second part never started.
        EXPECT_TRUE(stream.done_parts().empty());
    }
}

TEST_F(StreamDownloadTest, ExpiredAfterThreeAnswersWithTheRealWaits) {
    // One MiB fits in a single part, so the three requests counted below are three attempts at the
    // same part, not three parts, despite the two connections.
    auto stream = serve(MediaServer::pattern(MiB), [](const MediaServer::Request& r) {
        MediaServer::Fault f;
        f.status = r.is_probe() ? 0 : 403;
        return f;
    });
    const auto start = std::chrono::steady_clock::now();
    const Status result = download_stream(*m_client, stream, m_counters, 2);
    EXPECT_EQ(result.error(), "expired");
    EXPECT_EQ(part_requests().size(), 3u);
    // 500 ms after the first and 1 s after the second.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(StreamDownloadTest, NeverMoreRequestsInFlightThanItsShare) {
    struct Case {
        std::uint64_t connections;
        std::size_t limit;
    };
    // Zero connections count as one, and 40 are capped at 32. The 36 parts exceed that cap, so the
    // limit is tested by the downloader's own restraint and not by a lack of work.
    for (const Case c : {Case{0, 1}, Case{3, 3}, Case{40, 32}}) {
        SCOPED_TRACE(c.connections);
        // Slow enough per connection that the parts overlap.
        auto stream = serve(MediaServer::pattern(36 * 2 * MiB), {}, 0, 40 * MiB);
        ASSERT_TRUE(download_stream(*m_client, stream, m_counters, c.connections).ok());
        expect_file_matches();
        EXPECT_LE(m_server.peak_in_flight(), c.limit);
        // The lower bound asks for some overlap but not for the full limit, which would depend on
        // timing. With a limit of 1 it asks for 1.
        EXPECT_GE(m_server.peak_in_flight(), std::min<std::size_t>(c.limit, 2));
    }
}

TEST_F(StreamDownloadTest, ASecondCallFetchesOnlyWhatIsMissing) {
    // Part 1 keeps answering 403: the call ends "expired" with parts 0 and
    // 2 on disk. After the link is refreshed, only part 1 is fetched.
    std::atomic<bool> refreshed{false};
    // The flag stands in for a refreshed link: the URL stays the same and the server simply stops
    // refusing. It is atomic because the script runs while the server answers, outside the test's
    // own thread.
    auto stream = serve(MediaServer::pattern(6 * MiB - 3), [&](const MediaServer::Request& r) {
        MediaServer::Fault f;
        if (!refreshed && !r.is_probe() && r.first == 2 * MiB) {
            f.status = 403;
        }
        return f;
    });
    const Status first = download_stream(*m_client, stream, m_counters, 3);
    ASSERT_EQ(first.error(), "expired");
    // The set holds byte offsets, not part numbers. Parts 0 and 2 are finished and recorded
    // although part 1 fails, which is what lets the second call skip them.
    EXPECT_EQ(stream.done_parts(), (std::set<std::uint64_t>{0, 4 * MiB}));

    refreshed = true;
    // The number of refused attempts in the first call is left open; comparing against this count
    // isolates the requests of the later calls.
    const std::size_t before = part_requests().size();
    ASSERT_TRUE(download_stream(*m_client, stream, m_counters, 3).ok());
    expect_file_matches();
    const auto parts = part_requests();
    ASSERT_EQ(parts.size(), before + 1);
    EXPECT_EQ(parts.back().range, "bytes=2097152-4194303");

    // Everything done: probe, no part request, success.
    ASSERT_TRUE(download_stream(*m_client, stream, m_counters, 3).ok());
    EXPECT_EQ(part_requests().size(), before + 1);
    EXPECT_TRUE(m_server.requests(m_path).back().is_probe());
    expect_file_matches();
}

TEST_F(StreamDownloadTest, FileErrorsAreDiskErrors) {
    auto stream = serve(MediaServer::pattern(100));
    // The URL is a working one, so the probe succeeds and the missing parent folder is what fails.
    // The download does not create that folder.
    StreamDownload nowhere(m_dir / "missing" / "file", stream.format());
    const Status no_folder = download_stream(*m_client, nowhere, m_counters, 1);
    EXPECT_EQ(no_folder.error(), "disk: No such file or directory");

    // A total that no file can have.
    MediaServer::File huge;
    huge.body = std::make_shared<const std::string>("x");
    huge.announced_total = "18446744073709551615";
    m_server.serve("/huge", huge);
    // The total 2^64 - 1 parses as a valid number but is above 2^63 - 1, the largest signed 64-bit
    // file offset.
    StreamDownload big(m_dir / "big", StreamFormat{"1", m_server.url("/huge"), 1});
    const Status too_big = download_stream(*m_client, big, m_counters, 1);
    ASSERT_FALSE(too_big.ok());
    // Searching backwards from position 0 tests for a prefix. The text after it is left open, as
    // the system's message for this failure may differ.
    EXPECT_EQ(too_big.error().rfind("disk: ", 0), 0u) << too_big.error();
}

TEST_F(StreamDownloadTest, AnAbsurdAnnouncedTotalEndsByThePartRulesNotOutOfMemory) {
    // Memory-backed file systems accept a file of 2^62 bytes, so only the
    // parts themselves stand between such a total and the network.
    std::string pattern = "/dev/shm/twk-test-XXXXXX";
    // mkdtemp writes the unique name over the X characters in place, so the folder's path can be
    // taken from the string only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        GTEST_SKIP() << "no /dev/shm to hold a file of 2^62 bytes";
    }
    const std::filesystem::path folder = pattern;
    MediaServer::File file;
    file.body = std::make_shared<const std::string>(MediaServer::pattern(3 * MiB));
    // This is 2^62, which makes 2^41 parts of 2 MiB. A list of their 8-byte offsets would need 16
    // TiB, so parts have to be worked out one at a time as connections become free.
    file.announced_total = "4611686018427387904";
    file.script = [](const MediaServer::Request& r) {
        MediaServer::Fault f;
        f.status = r.is_probe() ? 0 : 403;
        return f;
    };
    m_server.serve("/huge-total", file);
    StreamDownload stream(folder / "huge", StreamFormat{"1", m_server.url("/huge-total"), 3 * MiB});
    const Status result = download_stream(*m_client, stream, m_counters, 2, quick());
    // The folder lies outside m_dir, so the test removes it itself, and does so before the checks.
    std::filesystem::remove_all(folder);
    EXPECT_EQ(result.error(), "expired");
    // The probed total replaces the looked-up size even though the download then fails.
    EXPECT_EQ(stream.format().size, 4611686018427387904u);
}

TEST_F(StreamDownloadTest, KeepsTheDataOfAnEarlierCallInTheFile) {
    // The earlier file is 5 MiB for a 4 MiB stream: part 1 holds junk to be overwritten, and the
    // last 1 MiB must be cut off for the sizes to match.
    auto stream = serve(MediaServer::pattern(4 * MiB));
    // A file left by an earlier pass with part 0 done and junk beyond.
    std::string earlier = m_body->substr(0, 2 * MiB) + std::string(3 * MiB, 'j');
    test::write_text(m_file, earlier);
    // Tells the download to trust the first 2 MiB on disk. Emptying the file when opening it would
    // lose them, since part 0 is not asked for again.
    stream.mark_done(0);
    ASSERT_TRUE(download_stream(*m_client, stream, m_counters, 2).ok());
    expect_file_matches();
    // The single request is for part 1.
    EXPECT_EQ(part_requests().size(), 1u);
}

} // namespace
} // namespace twk
