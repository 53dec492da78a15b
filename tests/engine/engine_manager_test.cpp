/*
 * Runs ensure_engine against a local HTTPS server that plays both download sources, then checks
 * the events sent, the file on disk, the day stamp and the request counts. A Source says how one
 * side answers, SourceServer serves two of them under /p and /m, and the fixture's fetch_from
 * points the program state at that server. Gate and HeldFetch stop a fetch in the middle so that a
 * test can act while the engine lock is held. The tests at the end check day strings, checksum
 * lists and the first-come lock without any server.
 */
#include "engine/engine_manager.hpp"
#include "engine/engine_runner.hpp"
#include "engine/fifo_lock.hpp"
#include "support/engine_fixture.hpp"
#include "support/https_server.hpp"
#include "support/processes.hpp"
#include "util/files.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <gtest/gtest.h>
#include <random>
#include <sodium.h>
#include <thread>

namespace twk {
namespace {

using namespace std::chrono_literals;
using test::EngineHome;
using test::read_text;
using test::RecordingShell;
using test::ScopedEnv;
using test::TestHttpsServer;

// The same size and seed give the same bytes, while two seeds give bodies that differ, so a test
// can tell from the file on disk which source served it.
std::string elf_body(std::size_t size, unsigned seed) {
    // The literal is split because the E after \x7f would be read as one more hex digit of the
    // escape.
    std::string body = "\x7f"
                       "ELF";
    std::mt19937 random(seed);
    while (body.size() < size) {
        body += static_cast<char>(random() & 0xff);
    }
    // Cuts the magic bytes short when fewer than four are asked for; for larger sizes the loop has
    // already stopped at the exact length.
    body.resize(size);
    return body;
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // Two hex digits for each of the 32 digest bytes, and one place for the NUL that
    // sodium_bin2hex writes: 65 in all.
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// A release's checksum file, with the Linux build among the others.
std::string sums_for(const std::string& body) {
    // Well-formed, but not the digest of the body: a lookup that stops at the wrong line, such as
    // the one for the shorter name yt-dlp, makes the digest check fail.
    const std::string other(64, '0');
    return other + "  yt-dlp\n" + other + "  yt-dlp.exe\n" + sha256_hex(body) + "  yt-dlp_linux\n" +
           other + "  yt-dlp_macos\n";
}

// Holds the server's answers back until it is opened.
class Gate {
public:
    void open() {
        {
            // The flag changes under the mutex, or a waiter that has just seen it false and is
            // about to sleep could miss the notification.
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_opened.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_mutex);
        // The predicate covers wake-ups without cause, and lets a wait that begins after open()
        // return at once. The gate has no way to close again.
        m_opened.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};

// How one engine source answers.
struct Source {
    // Applies to the engine's route alone. The checksum route answers by `sums`, whatever the
    // status says.
    int status = 200;
    std::string body;
    // The checksum file; nothing answers 404.
    std::optional<std::string> sums;
    // Sent without a Content-Length (chunked).
    bool unannounced = false;
    // Announces this length but sends `body` and closes.
    std::optional<std::size_t> claimed_length;
    // The body goes in pieces of this size, with a pause after each.
    std::size_t piece = 65536;
    std::chrono::milliseconds pause{0};
    // Holds the body back until this flag is raised.
    std::shared_ptr<Gate> hold;

    // A source that passes every check. The default size is above the minimum, which the case of
    // 999'999 bytes, "one byte short", puts at 1'000'000.
    static Source good(unsigned seed, std::size_t size = 1'200'000) {
        Source s;
        s.body = elf_body(size, seed);
        s.sums = sums_for(s.body);
        return s;
    }
    // `sums` stays empty too, so the checksum file is also a 404 and a fetch gives this source up
    // before it asks for the engine.
    static Source missing() {
        Source s;
        s.status = 404;
        return s;
    }
};

// One server with two path prefixes stands for both sources. Its handlers run on the server's own
// threads while the test reads the counts, hence the atomic counters and the mutex around the user
// agent.
class SourceServer {
public:
    SourceServer(Source primary, Source mirror) {
        // One request per connection, so stopping the server never waits
        // for the client's idle connections.
        m_server.server().set_keep_alive_max_count(1);
        // Both routes are in place before start(), so no request can meet a half-configured
        // server.
        route("/p", std::move(primary), m_primary_requests);
        route("/m", std::move(mirror), m_mirror_requests);
        m_server.start();
    }
    EngineSources sources() const { return {m_server.url("/p"), m_server.url("/m")}; }
    // Requests for the engine itself.
    int primary_requests() const { return m_primary_requests; }
    int mirror_requests() const { return m_mirror_requests; }
    // Requests for the checksum files.
    int sums_requests() const { return m_sums_requests; }
    std::string user_agent() {
        std::lock_guard guard(m_mutex);
        return m_user_agent;
    }

private:
    void route(const std::string& prefix, Source source, std::atomic<int>& requests) {
        // httplib keeps the handlers and content providers long after this call returns, so they
        // share ownership of the source. `requests` is captured by reference and must therefore be
        // a member, not a local.
        auto shared = std::make_shared<Source>(std::move(source));
        m_server.server().Get(prefix + "/SHA2-256SUMS", [this, shared](const auto&, auto& res) {
            ++m_sums_requests;
            if (shared->sums) {
                res.set_content(*shared->sums, "text/plain");
            } else {
                res.status = 404;
            }
        });
        m_server.server().Get(prefix + "/yt-dlp_linux", [this, shared, &requests](const auto& req,
                                                                                  auto& res) {
            // Counted before a byte of the body goes out. HeldFetch relies on this: a count of one
            // means the download has begun, even while the body is held back.
            ++requests;
            {
                std::lock_guard guard(m_mutex);
                m_user_agent = req.get_header_value("User-Agent");
            }
            if (shared->status != 200) {
                res.status = shared->status;
                res.set_content("Not Found", "text/plain");
                return;
            }
            // Sends one piece starting at `offset`. Returning false makes httplib drop the
            // connection, which is how a body shorter than its announced length ends: with 1000
            // bytes too many announced, the offset reaches the real size and the client is left
            // 1000 bytes short.
            auto send = [shared](std::size_t offset, httplib::DataSink& sink) {
                if (shared->hold) {
                    shared->hold->wait();
                }
                if (offset >= shared->body.size()) {
                    return false;
                }
                const std::size_t n = std::min(shared->piece, shared->body.size() - offset);
                sink.write(shared->body.data() + offset, n);
                std::this_thread::sleep_for(shared->pause);
                return true;
            };
            if (shared->unannounced) {
                // A chunked answer has no length to count against, so the provider keeps its own
                // count in `sent`. The lambda is built anew for each request, so the count starts
                // at zero each time.
                res.set_chunked_content_provider(
                    "application/octet-stream", [shared, send, sent = std::size_t{0}](
                                                    std::size_t, httplib::DataSink& sink) mutable {
                        if (sent >= shared->body.size()) {
                            // Ends the chunked body properly. Leaving the end to `send` would
                            // return false and break the connection off instead.
                            sink.done();
                            return true;
                        }
                        // The same piece length that `send` works out for itself, needed here
                        // because `send` doesn't report how much it wrote.
                        const std::size_t n = std::min(shared->piece, shared->body.size() - sent);
                        send(sent, sink);
                        sent += n;
                        return true;
                    });
                return;
            }
            const std::size_t length = shared->claimed_length.value_or(shared->body.size());
            res.set_content_provider(
                length, "application/octet-stream",
                [send](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    return send(offset, sink);
                });
        });
    }

    TestHttpsServer m_server;
    std::atomic<int> m_primary_requests{0};
    std::atomic<int> m_mirror_requests{0};
    std::atomic<int> m_sums_requests{0};
    std::mutex m_mutex;
    std::string m_user_agent;
};

// Gives each test its own program state: an HTTP client, default settings and an engine record.
// Tests with a table of cases keep this state from case to case, so they have to reset the stamp
// themselves.
class EngineManager : public ::testing::Test {
protected:
    void SetUp() override {
        auto client = HttpClient::create();
        ASSERT_TRUE(client);
        state.client = *client;
        state.settings = std::make_shared<Guarded<Settings>>(default_settings());
        state.engine = test::test_engine();
    }

    // A fresh engine record that fetches from `server`.
    void fetch_from(const SourceServer& server) {
        state.engine = test::test_engine(server.sources());
    }

    std::string stamp() { return state.settings->copy().engine_checked; }
    void set_stamp(const std::string& day) {
        state.settings->with([&](Settings& s) { return s.engine_checked = day; });
    }
    std::string stamp_on_disk() {
        // With exceptions turned off, a malformed file gives a discarded value, which is not an
        // object. The result is then an empty string, and the test fails on its comparison rather
        // than on a throw.
        const Json file = Json::parse(read_text(home.config() / "settings.json"), nullptr, false);
        return file.is_object() ? file.value("engine_checked", "") : "";
    }

    // Members are built before SetUp runs, so the variable is already set when the client is
    // created there.
    ScopedEnv ca{"SSL_CERT_FILE", TestHttpsServer::ca_file()};
    EngineHome home;
    AppState state;
    RecordingShell shell;
};

const Json k_start = {{"type", "engine"}, {"state", "downloading"}, {"pct", 0}};
const Json k_ready = {{"type", "engine"}, {"state", "ready"}};
const Json k_error = {{"type", "engine"}, {"state", "error"}};
const Json k_updating = {{"type", "engine"}, {"state", "updating"}};

// A fetch's events: the start with the integer 0, then only progress events
// with fractional percentages, then `last`.
void expect_fetch_events(const std::vector<Json>& events, const Json& last) {
    // An ASSERT leaves only this function, not the test that called it. It is needed here because
    // front() and back() on an empty vector are undefined.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), k_start);
    // The JSON library treats 0 and 0.0 as equal, so the comparison above can't tell which of the
    // two was sent.
    EXPECT_TRUE(events.front()["pct"].is_number_integer());
    EXPECT_EQ(events.back(), last);
    double previous = 0;
    // Skips the first and the last event. With just two events the body doesn't run, so a fetch
    // too quick to report progress passes as well.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["state"], "downloading");
        EXPECT_TRUE(events[i]["pct"].is_number_float()) << events[i];
        EXPECT_EQ(events[i].size(), 3u);
        const double pct = events[i]["pct"].get<double>();
        EXPECT_GT(pct, 0.0);
        EXPECT_LE(pct, 100.0);
        // Equal neighbours are allowed; a step back is not.
        EXPECT_GE(pct, previous);
        previous = pct;
    }
}

// Each primary is broken in one way and the mirror is good. The seeds differ, so the file's
// content proves that the mirror served it.
TEST_F(EngineManager, FetchFallsBackToTheMirrorWhenTheFirstSourceFailsACheck) {
    const Source mirror = Source::good(2);
    struct Case {
        std::string name;
        Source primary;
    };
    std::vector<Case> cases;
    cases.push_back({"404", Source::missing()});
    {
        Source s = Source::good(1, 999'999);
        cases.push_back({"one byte short of the minimum", s});
    }
    {
        Source s = Source::good(1);
        s.body.replace(0, 4, "MZ\x90\x00");
        // The checksums are made again for the changed body, so the digest agrees and the missing
        // ELF magic is the one thing left to object to.
        s.sums = sums_for(s.body);
        cases.push_back({"not an ELF file", s});
    }
    {
        Source s = Source::good(1);
        s.claimed_length = s.body.size() + 1000;
        cases.push_back({"shorter than announced", s});
    }
    {
        Source s = Source::good(1);
        // A proper checksum for another body of the same size, so neither the length nor the
        // format gives the mismatch away.
        s.sums = sums_for(elf_body(1'200'000, 99));
        cases.push_back({"digest differs", s});
    }
    {
        Source s = Source::good(1);
        s.sums.reset();
        cases.push_back({"no checksum file", s});
    }
    {
        Source s = Source::good(1);
        // Lists only the shorter name, which must not pass for yt-dlp_linux.
        s.sums = std::string(64, 'a') + "  yt-dlp\n";
        cases.push_back({"checksum file without the Linux build", s});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case: an engine left by the case before would count as present, and
        // nothing would be fetched.
        EngineHome fresh_home;
        RecordingShell fresh_shell;
        // The settings outlive the case, and today's stamp from the last one would make the stamp
        // check below pass without a new stamp.
        set_stamp("");
        SourceServer server(c.primary, mirror);
        fetch_from(server);

        const auto result = ensure_engine(fresh_shell, state, false);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(read_text(fresh_home.engine()), mirror.body);
        EXPECT_EQ(std::filesystem::status(fresh_home.engine()).permissions() &
                      std::filesystem::perms::owner_exec,
                  std::filesystem::perms::owner_exec);
        EXPECT_FALSE(std::filesystem::exists(fresh_home.engine().replace_extension("part")));
        EXPECT_EQ(stamp(), today_string());
        expect_fetch_events(fresh_shell.events(), k_ready);
        // The primary's count is left out because it depends on the case: without a usable
        // checksum file the engine itself isn't requested.
        EXPECT_EQ(server.mirror_requests(), 1);
        EXPECT_EQ(server.user_agent(), "Tarnwick/1.0.1 (Linux)");
    }
}

TEST_F(EngineManager, BodyWithoutAnnouncedLengthIsAcceptedWithoutProgressEvents) {
    Source primary = Source::good(1);
    primary.unannounced = true;
    // 1'200'000 bytes in pieces of 65536 make 19 pieces, so the body takes over half a second.
    // That leaves time for progress events, if there were a total to work a percentage out from.
    primary.pause = 30ms;
    SourceServer server(primary, Source::missing());
    fetch_from(server);

    ASSERT_TRUE(ensure_engine(shell, state, false));
    EXPECT_EQ(shell.events(), (std::vector<Json>{k_start, k_ready}));
    EXPECT_EQ(read_text(home.engine()), primary.body);
    EXPECT_EQ(server.mirror_requests(), 0);
    // Read back from the settings file, which shows that the stamp was saved and not just changed
    // in memory.
    EXPECT_EQ(stamp_on_disk(), today_string());
}

TEST_F(EngineManager, SlowBodySendsProgressEvents) {
    Source primary = Source::good(1);
    // 19 pieces 50 ms apart: the body takes close to a second.
    primary.pause = 50ms;
    SourceServer server(primary, Source::missing());
    fetch_from(server);

    ASSERT_TRUE(ensure_engine(shell, state, false));
    const auto events = shell.events();
    expect_fetch_events(events, k_ready);
    EXPECT_GE(events.size(), 3u) << "at least one progress event";
}

TEST_F(EngineManager, ASourceThatDripsFailsAtItsPaceAndTheMirrorServes) {
    // Ten bytes a second: never a stall, and the fetch's time-out is far.
    Source primary = Source::good(1);
    // One byte every 100 ms brings about 20 bytes in the 2 s window below, far under the 1024
    // asked for. The whole body would take 120'000 s, so this test ends only if the pace check
    // works.
    primary.piece = 1;
    primary.pause = 100ms;
    Source mirror = Source::good(2);
    SourceServer server(primary, mirror);
    // The product's 1 KiB a minute, shortened.
    state.engine =
        std::make_shared<Engine>(server.sources(), k_engine_deadline, ReceivePace{1024, 2s});

    const auto result = ensure_engine(shell, state, false);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_text(home.engine()), mirror.body);
    EXPECT_EQ(server.primary_requests(), 1);
    EXPECT_EQ(server.mirror_requests(), 1);
    EXPECT_EQ(shell.events().back(), k_ready);
}

TEST_F(EngineManager, BothSourcesFailingReportsOnceAndStampsNothing) {
    // A past day, so the check further down can tell an untouched stamp from one that was cleared
    // or renewed.
    set_stamp("19000");
    SourceServer server(Source::missing(), Source::missing());
    fetch_from(server);

    const auto result = ensure_engine(shell, state, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Could not get the download engine. Check your internet connection and try again.");
    // One error for the whole fetch, though two sources failed.
    EXPECT_EQ(shell.events(), (std::vector<Json>{k_start, k_error}));
    EXPECT_EQ(stamp(), "19000");
    EXPECT_FALSE(engine_present());

    // A missing engine is asked for again by the next call.
    const auto again = ensure_engine(shell, state, true);
    EXPECT_FALSE(again);
    // Two calls, each asking both sources for their checksum file.
    EXPECT_EQ(server.sums_requests(), 4);
    EXPECT_EQ(server.primary_requests(), 0) << "no checksum file, no engine download";
}

TEST_F(EngineManager, UnreachableSourcesFail) {
    // Nothing listens on these ports once the server has gone.
    EngineSources gone;
    {
        // The server lives for this block only. Its URLs outlast it, so the fetch meets a failed
        // connection instead of a 404.
        SourceServer server(Source::missing(), Source::missing());
        gone = server.sources();
    }
    state.engine = test::test_engine(gone);
    EXPECT_EQ(ensure_engine(shell, state, false).error(), k_engine_fetch_failed);
    EXPECT_EQ(shell.events(), (std::vector<Json>{k_start, k_error}));
}

// A fetch running on a thread of its own, holding the engine lock, while
// the server holds its body back until release().
class HeldFetch {
public:
    // Gives `state` a fresh engine record that fetches from the held server.
    HeldFetch(Shell& shell, AppState& state)
        : m_primary(held_source()), m_server(m_primary, Source::missing()) {
        // The record must be in place before the thread starts, since the fetch uses it from
        // there.
        state.engine = test::test_engine(m_server.sources());
        m_thread = std::thread([&] { m_result = ensure_engine(shell, state, false); });
        // Once the engine is requested, the checksum file has been read and the fetch is under
        // way, so whatever the test does next happens during the download.
        while (m_server.primary_requests() == 0) {
            std::this_thread::sleep_for(5ms);
        }
    }
    ~HeldFetch() {
        // A test that stops early on a failed assertion comes through here. Without the release
        // the server would stay blocked at the gate, and destroying a joinable std::thread ends
        // the program.
        if (m_thread.joinable()) {
            (void)release();
        }
    }

    // To be called once: a second join would throw. The result needs no lock because it is read
    // after the join.
    Status release() {
        // The server has its own copy of the source, but both copies point to the same gate.
        m_primary.hold->open();
        m_thread.join();
        return m_result;
    }
    const SourceServer& server() const { return m_server; }

private:
    static Source held_source() {
        Source s = Source::good(1);
        s.hold = std::make_shared<Gate>();
        return s;
    }

    // Declared ahead of the server, which is built from a copy of it; members are initialised in
    // the order of their declaration.
    Source m_primary;
    SourceServer m_server;
    std::thread m_thread;
    Status m_result;
};

TEST_F(EngineManager, TwoCallersAtOnceFetchOnce) {
    HeldFetch fetch(shell, state);
    Status second;
    std::thread b([&] { second = ensure_engine(shell, state, false); });
    // b waits for the lock that the fetch holds.
    while (state.engine->lock().queued() == 0) {
        std::this_thread::sleep_for(1ms);
    }
    // Released only once b is queued. Otherwise b might ask after the fetch is over, and the test
    // would not show two callers at once.
    EXPECT_TRUE(fetch.release());
    b.join();

    EXPECT_TRUE(second);
    EXPECT_EQ(fetch.server().primary_requests(), 1);
    auto events = shell.events();
    // One start but two readies: b gets the lock after the fetch, finds an engine that is present
    // and stamped today, and reports it without fetching or updating.
    EXPECT_EQ(std::count(events.begin(), events.end(), k_start), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), k_ready), 2);
    EXPECT_EQ(events.back(), k_ready);
    EXPECT_EQ(home.calls(), std::vector<std::string>{}) << "no self-update follows a fetch";
}

TEST_F(EngineManager, ACallerThatGivesUpWhileWaitingLeavesTheQueue) {
    HeldFetch fetch(shell, state);
    auto cancel = make_cancel_flag();
    // Raised before the call, so the caller has already given up when it reaches the queue.
    cancel->store(true);
    // A shell of its own keeps the running fetch's events out of the check that this caller sent
    // none.
    RecordingShell quiet;
    // Returns while the fetch still holds the lock (else this would hang).
    const auto gave_up = ensure_engine(quiet, state, false, cancel);
    EXPECT_EQ(gave_up.error(), k_cancelled);
    EXPECT_TRUE(quiet.events().empty());
    // The holder is not disturbed by a waiter that leaves.
    EXPECT_TRUE(fetch.release());
}

TEST_F(EngineManager, PresentEngineUpdatesItselfAtMostOnceADayUnlessForced) {
    struct Case {
        bool force;
        bool stamped_today;
        int exit_code;
        std::vector<Json> events;
        bool runs_update;
        bool stamped_after;
    };
    // A failed self-update is not an error to the caller: the result is still true and the last
    // event is ready, but the stamp stays old so that a later call tries again. Force overrides
    // today's stamp and is the one case that announces "updating"; an unforced update runs without
    // an event of its own.
    const Case cases[] = {
        {false, true, 0, {k_ready}, false, true},
        {false, false, 0, {k_ready}, true, true},
        {false, false, 1, {k_ready}, true, false},
        {true, true, 0, {k_updating, k_ready}, true, true},
        {true, false, 0, {k_updating, k_ready}, true, true},
        {true, false, 2, {k_updating, k_ready}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "force " << c.force << ", stamped " << c.stamped_today
                                        << ", exit " << c.exit_code);
        EngineHome fresh_home;
        fresh_home.install_engine("exit " + std::to_string(c.exit_code) + "\n");
        // "123" is a day long past, so it asks for an update, and finding it unchanged afterwards
        // shows that no stamp was written.
        set_stamp(c.stamped_today ? today_string() : "123");
        RecordingShell fresh_shell;

        EXPECT_TRUE(ensure_engine(fresh_shell, state, c.force));
        EXPECT_EQ(fresh_shell.events(), c.events);
        EXPECT_EQ(fresh_home.calls(),
                  c.runs_update ? std::vector<std::string>{"-U"} : std::vector<std::string>{});
        EXPECT_EQ(stamp(), c.stamped_after ? today_string() : "123");
    }
}

// A copy of the program that died while it wrote the engine left its
// temporary file. The engine is present, so nothing will write it again: the
// check, with nothing to fetch, removes the leftover and nothing else.
TEST_F(EngineManager, ACheckRemovesWhatADeadCopyLeftOfItsEngineFetchAndNothingElse) {
    home.install_engine("exit 0\n");
    // Stamped today, so the unforced call below has no self-update to run and the clean-up is all
    // that is left to see.
    set_stamp(today_string());
    const auto folder = home.engine().parent_path();
    const std::string gone = std::to_string(test::gone_process_id());
    test::IdleChild live;
    ASSERT_GT(live.pid(), 0);
    const auto outside = home.root() / "outside";
    test::write_text(outside, "kept");
    // A file goes only when three things hold: its name is exactly yt-dlp.tmp-, a process id, a
    // dash and a number; that process is gone; and it is old enough. Each row that stays breaks
    // one of them.
    struct Case {
        std::string name;
        bool removed;
        bool link = false;
        // One minute past the limit, so that by default age is no reason to stay. The row with one
        // minute less stays although its process is gone.
        std::chrono::seconds age = k_temporary_leftover_age + 60s;
    };
    const Case cases[] = {
        {"yt-dlp.tmp-" + gone + "-0", true},
        {"yt-dlp.tmp-" + gone + "-7", true},
        // Removed as a link: what it points at stays.
        {"yt-dlp.tmp-" + gone + "-1", true, true},
        {"yt-dlp.tmp-" + std::to_string(live.pid()) + "-0", false},
        {"yt-dlp.tmp-" + gone + "-2", false, false, k_temporary_leftover_age - 60s},
        {"yt-dlp.tmp-" + gone, false},
        {"yt-dlp.tmp-" + gone + "-0.sh", false},
        {"yt-dlp.part", false},
        {"yt-dlp_linux.tmp-" + gone + "-0", false},
        {"x.tmp-" + gone + "-0", false},
    };
    for (const auto& c : cases) {
        if (c.link) {
            std::filesystem::create_symlink(outside, folder / c.name);
        } else {
            test::write_text(folder / c.name, "half");
        }
        test::set_age(folder / c.name, c.age);
    }

    ASSERT_TRUE(ensure_engine(shell, state, false));
    EXPECT_TRUE(home.calls().empty());
    for (const auto& c : cases) {
        // symlink_status looks at the link itself. Following it would report the link as missing
        // if only its target had been deleted.
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(folder / c.name)),
                  !c.removed)
            << c.name;
    }
    EXPECT_EQ(read_text(outside), "kept");
    EXPECT_TRUE(std::filesystem::exists(home.engine()));
}

TEST(DayString, WholeDaysOfTheCorrectedClock) {
    struct Case {
        double secs;
        std::string day;
    };
    // Seconds are divided by 86400 and rounded down: 1700000000 is 19675.9 days and gives 19675,
    // and -0.5 gives -1, where plain truncation would give 0. A NaN counts as day 0, and a value
    // too large for 64 bits stops at the largest one.
    const Case cases[] = {
        {0.0, "0"},
        {86399.99, "0"},
        {86400.0, "1"},
        {1700000000.0, "19675"},
        {-0.5, "-1"},
        {std::nan(""), "0"},
        {1e300, "9223372036854775807"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(day_string(c.secs), c.day) << c.secs;
    }
}

TEST(DigestFor, FindsTheNamedFileInAChecksumList) {
    const std::string a(64, 'a');
    const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
    struct Case {
        std::string sums;
        std::optional<std::string> digest;
    };
    // Both the two-space and the " *" separator are accepted, as are CRLF and a last line without
    // a newline, and the digest comes back in lower case. The name must match to its end, and the
    // digest must be 64 hex digits: 63 of them, or a "g" among them, give nothing.
    const Case cases[] = {
        {a + "  yt-dlp_linux\n", a},
        {std::string(64, 'b') + "  yt-dlp\n" + a + "  yt-dlp_linux", a},
        {a + " *yt-dlp_linux\r\n", a},
        {upper + "  yt-dlp_linux\n",
         "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"},
        {a + "  yt-dlp_linux.zip\n", std::nullopt},
        {a + "  yt-dlp_linux_aarch64\n", std::nullopt},
        {a.substr(1) + "  yt-dlp_linux\n", std::nullopt},
        {std::string(63, 'a') + "g  yt-dlp_linux\n", std::nullopt},
        {"", std::nullopt},
        {"\n\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digest_for(c.sums, "yt-dlp_linux"), c.digest) << c.sums;
    }
}

TEST(FifoLockTest, GrantsInAskingOrderAndDropsThoseWhoGiveUp) {
    FifoLock lock;
    // Held by the test itself, so everyone started below has to queue. queued() counts the waiters
    // and not the holder.
    ASSERT_TRUE(lock.lock());
    std::mutex order_mutex;
    std::vector<char> order;
    auto waiter = [&](char name, CancelFlag cancel = {}) {
        // `name` and `cancel` are copied into the thread because they are parameters of `waiter`
        // and are gone once it returns; the rest are locals of the test, which joins each thread
        // before it ends.
        return std::thread([&, name, cancel] {
            if (lock.lock(cancel)) {
                {
                    std::lock_guard guard(order_mutex);
                    order.push_back(name);
                }
                lock.unlock();
            }
        });
    };
    // Waiting for the count after each start fixes the order of arrival. Started back to back, the
    // threads could queue in any order.
    auto wait_queued = [&](std::size_t n) {
        while (lock.queued() != n) {
            std::this_thread::sleep_for(1ms);
        }
    };
    std::thread b = waiter('b');
    wait_queued(1);
    auto give_up = make_cancel_flag();
    std::thread x = waiter('x', give_up);
    wait_queued(2);
    std::thread c = waiter('c');
    wait_queued(3);
    std::thread d = waiter('d');
    wait_queued(4);
    give_up->store(true);
    // x leaves from between b and c while the lock is still held, so the count falls from 4 to 3
    // without a grant.
    wait_queued(3);
    x.join();
    // Grants b, whose own unlock passes the lock to c, and c's to d.
    lock.unlock();
    b.join();
    c.join();
    d.join();
    // Read without the mutex, as each thread that wrote to it has been joined.
    EXPECT_EQ(order, (std::vector<char>{'b', 'c', 'd'}));
}

} // namespace
} // namespace twk
