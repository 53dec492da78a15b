// tarnwick-sign makes manifests that the update check accepts.

#include "platform/headless_shell.hpp"
#include "support/temp_dir.hpp"
#include "update_host.hpp"
#include "updater/updater.hpp"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace twk {
namespace {

namespace fs = std::filesystem;

// The status is the tool's exit code, or -1 when the pipe couldn't be opened or the command didn't
// exit normally.
struct ToolRun {
    int status;
    std::string out;
};

// The command goes through a shell, so callers must quote what the shell would split or expand.
// Only standard output is collected; error text is dropped.
ToolRun run_sign(const std::string& args) {
    const std::string command = std::string("'") + TWK_SIGN_PATH + "' " + args + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, {}};
    }
    std::string out;
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        out.append(buffer.data(), n);
    }
    // pclose waits for the command and returns a wait status, from which the exit code still has
    // to be taken.
    const int raw = ::pclose(pipe);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

// Works for paths without a single quote, which would end the quoting early.
std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

TEST(SignTool, SignsManifestsTheCheckAccepts) {
    test::TempDir dir;
    // Declared after `dir`, so both variables are restored before the folder is removed.
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    test::ScopedEnv ca("SSL_CERT_FILE", test::TestHttpsServer::ca_file());
    ::unsetenv("TWK_UPDATE_URL");
    ::unsetenv("TWK_AUTOUPDATE");
    const fs::path key = dir / "release.key";

    const ToolRun made = run_sign("keygen " + quoted(key));
    ASSERT_EQ(made.status, 0);
    // The first 44 characters are the public key that the updater gets below; the 45th is left
    // out.
    ASSERT_EQ(made.out.size(), 45u) << made.out;
    const std::string public_key = made.out.substr(0, 44);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The public key can be had again from the key file alone, with the same output as keygen
    // gave.
    EXPECT_EQ(run_sign("public " + quoted(key)).out, made.out);
    EXPECT_NE(run_sign("keygen " + quoted(key)).status, 0) << "an existing key is never replaced";

    test::UpdateHost host;
    const std::string installer_bytes = "#!/bin/sh\nexit 0\n";
    test::write_text(dir / "setup", installer_bytes);
    const ToolRun manifest =
        run_sign("manifest " + quoted(key) + " --version 1.2.0 --url '" + host.url("/setup") +
                 "' --installer " + quoted(dir / "setup") + " --notes 'Shiny.'");
    ASSERT_EQ(manifest.status, 0);
    const Json m = Json::parse(manifest.out);
    EXPECT_EQ(m["version"], "1.2.0");
    EXPECT_EQ(m["notes"], "Shiny.");
    host.serve(m);
    // The host must serve the very bytes the manifest was made from, hence one string for both the
    // file and the answer.
    host.installer_body = installer_bytes;

    UpdaterSettings settings;
    settings.manifest_url = host.url("/latest.json");
    settings.public_key = public_key;
    Updater updater(settings);
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    auto shell = std::make_shared<HeadlessShell>([](const std::string&) {});
    // The whole chain has to agree for this outcome: the key from keygen, the signed manifest and
    // the served installer.
    EXPECT_EQ(updater.run_update_check(*shell, **client), UpdateOutcome::ready);
    EXPECT_EQ(updater.ready_update_version(), "1.2.0");

    // Here the version is good and the address is plain http; the next call has an https address
    // and a slash in the version. Each must fail by itself.
    EXPECT_NE(run_sign("manifest " + quoted(key) + " --version 1.2.0 --url http://x/setup" +
                       " --installer " + quoted(dir / "setup"))
                  .status,
              0);
    EXPECT_NE(run_sign("manifest " + quoted(key) + " --version 1/2 --url https://x/setup" +
                       " --installer " + quoted(dir / "setup"))
                  .status,
              0);
}

} // namespace
} // namespace twk
