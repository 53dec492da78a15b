// The self-updater end to end through the headless program, built with the
// test release key.

#include "support/headless_session.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "update_host.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace twk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The key pair whose public half TWK_TEST_RELEASE_KEY holds.
const test::ReleaseKey& test_release_key() {
    // The seed has to be exactly crypto_sign_SEEDBYTES (32) characters long, or the constructor
    // throws. Changing the text changes the pair, so TWK_TEST_RELEASE_KEY has to change with it.
    static const test::ReleaseKey key("Tarnwick headless test key seed.");
    return key;
}

class UpdateEndToEnd : public ::testing::Test {
protected:
    UpdateEndToEnd() { fs::create_directories(home / "run"); }
    ~UpdateEndToEnd() override {
        // A stand-in installer still waiting is let go.
        test::write_text(marks / "release", "");
        if (fs::exists(marks / "pid")) {
            test::wait_for_file(marks / "finished");
        }
    }

    // Points the program's home and XDG directories into the test's own, has it accept the local
    // server's certificate through SSL_CERT_FILE, and sends its update check to the host.
    test::HeadlessSession::Env env() const {
        return {{"HOME", home.path().string()},
                {"XDG_CONFIG_HOME", (home / "config").string()},
                {"XDG_DATA_HOME", (home / "data").string()},
                {"XDG_RUNTIME_DIR", (home / "run").string()},
                {"SSL_CERT_FILE", test::TestHttpsServer::ca_file()},
                {"TWK_UPDATE_URL", host.url("/latest.json")}};
    }

    // The version goes in as published, a leading "v" included: for user 1000, v1.0.2 gives
    // run/tarnwick-1000/Tarnwick-setup-v1.0.2.
    fs::path saved_installer(const std::string& version) const {
        return home / "run" / ("tarnwick-" + std::to_string(::getuid())) /
               ("Tarnwick-setup-" + version);
    }

    // A stand-in installer: says hello on the standard output it was given,
    // records its arguments and process id, then lets go of the program's
    // streams and waits until the test releases it.
    std::string fake_installer() const {
        // The order matters. The arguments are written before the process id, and pid arrives by a
        // rename, so a test that sees pid can read both files whole. The streams are dropped
        // before the loop, so that the waiting script doesn't keep the program's output open.
        const std::string d = marks.string();
        return "#!/bin/sh\n"
               "echo \"stand-in installer started\"\n"
               "printf '%s\\n' \"$@\" > '" +
               d + "/args'\n" + "echo $$ > '" + d + "/pid.tmp' && mv '" + d + "/pid.tmp' '" + d +
               "/pid'\n" + "exec >/dev/null 2>&1 </dev/null\n" + "while [ ! -e '" + d +
               "/release' ]; do sleep 0.05; done\n" + "echo done > '" + d + "/finished'\n";
    }

    std::vector<Json> update_events(const test::HeadlessSession& s) const {
        std::vector<Json> out;
        for (const Json& e : s.events()) {
            if (e["type"] == "update") {
                out.push_back(e);
            }
        }
        return out;
    }

    test::TempDir home;
    test::TempDir marks_dir;
    const fs::path marks = marks_dir.path();
    test::UpdateHost host;
};

// When the seed and the built-in key drift apart, this test names the cause; those that expect a
// ready update would only show a failed check.
TEST(TestKey, IsTheOneTheTestProgramIsBuiltWith) {
    EXPECT_EQ(test_release_key().public_base64(), TWK_TEST_RELEASE_KEY);
}

TEST_F(UpdateEndToEnd, CheckUpdateMakesTheReleaseReadyAndGetStateShowsIt) {
    host.publish(test_release_key(), "v1.0.2", fake_installer(), "Faster.");
    test::HeadlessSession s(env(), TWK_HEADLESS_TESTKEY_PATH);
    EXPECT_TRUE(s.call_ok("get_state")["update_ready"].is_null());

    const int id = s.send("check_update");
    const Json reply = s.answer(id, 60s);
    EXPECT_EQ(reply["ok"], (Json{{"current", "1.0.1"}, {"ready", "v1.0.2"}, {"state", "ready"}}));
    // The raw line is compared too, because Json equality ignores the order of keys and the
    // spacing.
    EXPECT_NE(std::find(s.lines().begin(), s.lines().end(),
                        "{\"id\":" + std::to_string(id) +
                            ",\"ok\":{\"current\":\"1.0.1\",\"ready\":\"v1.0.2\",\"state\":"
                            "\"ready\"}}"),
              s.lines().end());
    EXPECT_EQ(
        update_events(s),
        (std::vector<Json>{
            {{"type", "update"}, {"state", "downloading"}, {"version", "v1.0.2"}, {"pct", 0}},
            {{"type", "update"}, {"state", "ready"}, {"version", "v1.0.2"}, {"notes", "Faster."}},
        }));
    EXPECT_EQ(s.call_ok("get_state")["update_ready"], "v1.0.2");
    EXPECT_EQ(test::read_text(saved_installer("v1.0.2")), fake_installer());

    // Ready now: answered without asking the host again.
    const auto seen = host.requests().size();
    EXPECT_EQ(s.call_ok("check_update")["state"], "ready");
    EXPECT_EQ(host.requests().size(), seen);
    EXPECT_EQ(update_events(s).size(), 2u);
    EXPECT_EQ(s.finish(), 0);
    EXPECT_FALSE(fs::exists(marks / "args")) << "nothing installed without being asked";
}

TEST_F(UpdateEndToEnd, CheckUpdateAnswersLatestAndError) {
    // The manifest is properly signed, but 1.0.1 equals the program's own version, so there is
    // nothing newer to offer.
    host.publish(test_release_key(), "1.0.1", fake_installer());
    test::HeadlessSession s(env(), TWK_HEADLESS_TESTKEY_PATH);
    EXPECT_EQ(s.call_ok("check_update"),
              (Json{{"current", "1.0.1"}, {"ready", nullptr}, {"state", "latest"}}));
    // Only the served text changes; the status stays 200, so the error comes from the content and
    // not from HTTP.
    host.manifest_body = "not a manifest";
    EXPECT_EQ(s.call_ok("check_update"),
              (Json{{"current", "1.0.1"}, {"ready", nullptr}, {"state", "error"}}));
    EXPECT_TRUE(update_events(s).empty());
    EXPECT_EQ(s.finish(), 0);
}

TEST_F(UpdateEndToEnd, TheReleaseBuildRefusesAManifestSignedWithTheTestKey) {
    host.publish(test_release_key(), "1.0.2", fake_installer());
    test::HeadlessSession s(env());
    EXPECT_EQ(s.call_ok("check_update")["state"], "error");
    // The refusal comes before the download: the installer is never requested.
    EXPECT_EQ(host.count("/setup"), 0u);
    EXPECT_EQ(s.finish(), 0);
}

TEST_F(UpdateEndToEnd, InstallUpdateWithNothingReadyAnswersAndGoesOn) {
    test::HeadlessSession s(env(), TWK_HEADLESS_TESTKEY_PATH);
    EXPECT_EQ(s.call("install_update")["err"], "No update is ready.");
    EXPECT_TRUE(s.call("get_state").contains("ok")) << "the program goes on";
    EXPECT_EQ(s.finish(), 0);
}

TEST_F(UpdateEndToEnd, AutoUpdateStartsTheInstallerSilentlyAndEnds) {
    host.publish(test_release_key(), "1.0.2", fake_installer());
    auto e = env();
    e["TWK_AUTOUPDATE"] = "";
    test::HeadlessSession s(e, TWK_HEADLESS_TESTKEY_PATH);
    // The answer isn't read and no install_update follows: the check alone has to lead to the
    // install and the exit.
    s.send("check_update");
    // Standard input stays open: the program ends by itself.
    EXPECT_EQ(s.wait_exit(60s), 0);

    ASSERT_TRUE(test::wait_for_file(marks / "pid"));
    EXPECT_EQ(test::read_text(marks / "args"), "/S\n");
    const pid_t installer = std::stoi(test::read_text(marks / "pid"));
    // Signal 0 delivers nothing and only asks whether the process exists. The script must still be
    // in its loop, as release hasn't been written yet.
    EXPECT_EQ(::kill(installer, 0), 0) << "the installer outlives the program";
    // A process whose session id equals its own id leads that session.
    EXPECT_EQ(::getsid(installer), installer) << "in a session of its own";
    EXPECT_NE(std::find(s.lines().begin(), s.lines().end(), "stand-in installer started"),
              s.lines().end())
        << "the installer writes to the program's standard output";

    test::write_text(marks / "release", "");
    EXPECT_TRUE(test::wait_for_file(marks / "finished"));
}

TEST_F(UpdateEndToEnd, ADeletedInstallerGivesTheSystemsTextAndIsTriedAgainAtTheSamePath) {
    host.publish(test_release_key(), "1.0.2", "#!/bin/sh\nexit 0\n");
    test::HeadlessSession s(env(), TWK_HEADLESS_TESTKEY_PATH);
    ASSERT_EQ(s.answer_ok(s.send("check_update"), 60s)["state"], "ready");
    const fs::path installer = saved_installer("1.0.2");
    ASSERT_TRUE(fs::remove(installer));

    EXPECT_EQ(s.call("install_update")["err"], "No such file or directory (os error 2)");
    EXPECT_EQ(s.call_ok("get_state")["update_ready"], "1.0.2") << "still ready; goes on";

    // The second attempt starts whatever is now at the same path.
    test::write_text(installer, fake_installer());
    // The new file doesn't take over the removed one's mode, and it needs the execute bit to be
    // started.
    fs::permissions(installer, fs::perms::owner_all);
    const Json second = s.call("install_update");
    EXPECT_TRUE(second.contains("ok") && second["ok"].is_null()) << second;
    // A successful install ends the program without finish(), where the failed one left it
    // answering.
    EXPECT_EQ(s.wait_exit(), 0);
    ASSERT_TRUE(test::wait_for_file(marks / "args"));
    EXPECT_EQ(test::read_text(marks / "args"), "/S\n");
}

} // namespace
} // namespace twk
