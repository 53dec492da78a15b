// The update check against release hosts that are slow, stall or drip, and
// the callers that wait behind a check.

#include "platform/headless_shell.hpp"
#include "support/slow_body.hpp"
#include "support/temp_dir.hpp"
#include "update_host.hpp"
#include "updater/updater.hpp"
#include "util/paths.hpp"

#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace twk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::UpdateHost;

// The threads of this process now.
std::size_t thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            // Skips the eight characters of "Threads:"; stoul passes over the blank space before
            // the number, so a line with a tab and 5 gives 5.
            return std::stoul(line.substr(8));
        }
    }
    return 0;
}

class SlowHost : public ::testing::Test {
protected:
    SlowHost() {
        ::unsetenv("TWK_UPDATE_URL");
        ::unsetenv("TWK_AUTOUPDATE");
        // The product's 60 s windows, shortened; the host's pauses and gaps
        // stay well inside them.
        auto made = HttpClient::create({.read_stall = 3s});
        if (!made) {
            // A constructor cannot use the ASSERT macros, which return, so a failed setup is
            // thrown and the test fails.
            throw std::runtime_error(made.error());
        }
        client = std::move(*made);
        settings.manifest_url = host.url("/latest.json");
        settings.public_key = key.public_base64();
        // read_stall alone would not end a host that drips a byte every 250 ms, as no pause
        // reaches 3 s; the pace setting is for that case.
        settings.transfer_pace = {1024, 3s};
        shell = std::make_shared<HeadlessShell>([this](const std::string& line) {
            // The async test runs checks off the test's thread, so the list is guarded; a line
            // without a state is kept as "?".
            std::lock_guard lock(m_mutex);
            m_states.push_back(Json::parse(line)["event"].value("state", "?"));
        });
    }
    // Runs before the members are destroyed, so a handler in the middle of an hour-long pause can
    // see the flag while the host is still there.
    ~SlowHost() override { stop->store(true); }

    std::vector<std::string> states() {
        std::lock_guard lock(m_mutex);
        return m_states;
    }

    // Members are built in this order: runtime_dir needs home's path, and both variables are set
    // before the constructor body creates the client.
    test::TempDir home;
    test::ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", home.path().string()};
    test::ScopedEnv ca{"SSL_CERT_FILE", test::TestHttpsServer::ca_file()};
    test::ReleaseKey key;
    test::StopFlag stop = test::make_stop_flag();
    UpdateHost host;
    std::shared_ptr<HttpClient> client;
    ShellHandle shell;
    UpdaterSettings settings;

private:
    std::mutex m_mutex;
    std::vector<std::string> m_states;
};

const std::string k_installer(256 << 10, 'i');

// A host that holds the check in one way or another, and what the check
// tells the page before it gives up.
struct HoldCase {
    const char* name;
    bool on_manifest;
    test::SlowBody body;
    // Empty for the manifest cases, because no download is announced until the manifest has been
    // read.
    std::vector<std::string> events;
};

void PrintTo(const HoldCase& c, std::ostream* os) {
    *os << c.name;
}

class Hold : public SlowHost, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(Hold, EndsTheCheckWithAnErrorAndLeavesNoFile) {
    const HoldCase& c = GetParam();
    host.publish(key, "1.0.2", k_installer);
    // Copies the body and the flag, because the host calls the handler from its own side and the
    // copies do not depend on the fixture.
    auto handler = [body = c.body, stop = stop](const httplib::Request&, httplib::Response& res) {
        test::send_slowly(res, body, stop);
    };
    (c.on_manifest ? host.manifest_handler : host.installer_handler) = handler;

    Updater updater(settings);
    EXPECT_EQ(updater.run_update_check(*shell, *client), UpdateOutcome::error);
    EXPECT_EQ(states(), c.events);
    EXPECT_EQ(updater.ready_update_version(), std::nullopt);
    EXPECT_TRUE(test::private_temp_names().empty()) << "nothing of the installer stays";
}

// The dripping cases send 1 or 2 bytes every 250 ms, about 12 or 24 bytes in 3 s against the 1024
// of the pace setting. The stopping cases pause for an hour, far past the 3 s stall window.
INSTANTIATE_TEST_SUITE_P(
    Cases, Hold,
    ::testing::Values(
        HoldCase{"manifest_dripping", true, {"{", 1, 250ms, 0ms, true}, {}},
        HoldCase{"manifest_stopping", true, {"{\"version\":", 11, 1h}, {}},
        HoldCase{"installer_dripping", false, {"ii", 2, 250ms, 0ms, true}, {"downloading"}},
        HoldCase{"installer_stopping_halfway",
                 false,
                 {std::string(128 << 10, 'i'), 64 << 10, 1h},
                 {"downloading"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SlowHost, ASlowButSteadyHostStillGivesTheUpdate) {
    host.publish(key, "1.0.2", k_installer);
    const std::string manifest = host.manifest_body;
    host.manifest_handler = [manifest, stop = stop](const httplib::Request&,
                                                    httplib::Response& res) {
        // The manifest comes in one piece with a 1 s pause, a third of the window.
        test::send_slowly(res, {manifest, manifest.size(), 0ms, 1s}, stop);
    };
    // 16 KiB every 250 ms; while it arrives, the host looks at the file
    // that receives it.
    auto modes = std::make_shared<std::vector<std::string>>();
    const fs::path folder = private_temp_dir();
    host.installer_handler = [modes, folder, stop = stop](const httplib::Request&,
                                                          httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream",
            [modes, folder, stop](std::size_t offset, httplib::DataSink& sink) {
                // A nap cut short by the stop flag returns false, which ends the transfer.
                if (!test::nap(250ms, stop)) {
                    return false;
                }
                for (const auto& entry : fs::directory_iterator(folder)) {
                    struct stat st {};
                    ::stat(entry.path().c_str(), &st);
                    char mode[8];
                    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
                    // The 16 characters kept are ".Tarnwick-setup-", which cuts off the rest of
                    // the name so that one text fits each sighting.
                    modes->push_back(entry.path().filename().string().substr(0, 16) + " " + mode);
                }
                if (offset >= k_installer.size()) {
                    sink.done();
                    return true;
                }
                // 256 KiB is a whole number of 16 KiB pieces, so the last write ends exactly at
                // the end of the installer. The 16 pieces take about 4 s, longer than the 3 s
                // windows, so the update succeeds only if those windows measure progress and not
                // the whole transfer.
                return sink.write(k_installer.data() + offset, 16 << 10);
            });
    };

    Updater updater(settings);
    EXPECT_EQ(updater.run_update_check(*shell, *client), UpdateOutcome::ready);
    EXPECT_EQ(states(), (std::vector<std::string>{"downloading", "ready"}));
    EXPECT_EQ(test::private_temp_names(), std::vector<std::string>{"Tarnwick-setup-1.0.2"});
    EXPECT_EQ(test::read_text(folder / "Tarnwick-setup-1.0.2"), k_installer);
    // The file grows under a private name that no other user can read.
    ASSERT_FALSE(modes->empty());
    for (const std::string& seen : *modes) {
        EXPECT_EQ(seen, ".Tarnwick-setup- 600");
    }
}

TEST_F(SlowHost, CallersWaitingBehindACheckHoldNoThreadAndShareTheNextCheck) {
    host.publish(key, "1.0.2", k_installer);
    auto updater = std::make_shared<Updater>(settings);
    // Shared with the callers, which may answer after a failed test is over.
    struct Answers {
        std::mutex mutex;
        std::condition_variable answered;
        std::vector<UpdateOutcome> outcomes;
    };
    auto answers = std::make_shared<Answers>();
    auto done = [answers](UpdateOutcome outcome) {
        std::lock_guard lock(answers->mutex);
        answers->outcomes.push_back(outcome);
        answers->answered.notify_all();
    };

    host.hold_installer(true);
    updater->check_async(shell, client, done);
    // Makes sure the first check is inside its download before the count, so its own threads are
    // part of the baseline.
    ASSERT_TRUE(host.wait_for_installer_request());
    const std::size_t threads = thread_count();
    for (int i = 0; i < 40; ++i) {
        updater->check_async(shell, client, done);
    }
    // Not an equality, since threads may also end between the two counts.
    EXPECT_LE(thread_count(), threads) << "no thread per waiting caller";
    host.hold_installer(false);

    // The answers are one from the first caller and 40 from the waiters; the lock is held from
    // here on because the vector is read after the wait too.
    std::unique_lock lock(answers->mutex);
    ASSERT_TRUE(answers->answered.wait_for(lock, UpdateHost::k_patience,
                                           [&] { return answers->outcomes.size() == 41; }))
        << "answers for " << answers->outcomes.size() << " of the 41 callers";
    EXPECT_EQ(answers->outcomes, std::vector<UpdateOutcome>(41, UpdateOutcome::ready));
    // The waiters' one check found the update ready and asked nothing.
    EXPECT_EQ(host.count("/latest.json"), 1u);
    EXPECT_EQ(host.count("/setup"), 1u);
    EXPECT_EQ(states(), (std::vector<std::string>{"downloading", "ready"}));
}

} // namespace
} // namespace twk
