// The update check against a release host on 127.0.0.1 over HTTPS.

#include "platform/headless_shell.hpp"
#include "support/temp_dir.hpp"
#include "update_host.hpp"
#include "updater/updater.hpp"
#include "util/clock.hpp"
#include "util/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace twk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::UpdateHost;

// The events a shell was given, in order; shared so that a task that
// outlives the test still writes somewhere valid.
struct EventLog {
    std::mutex mutex;
    std::vector<Json> events;

    // Returns a copy made under the lock, so a caller can walk the events while a check is still
    // adding to them.
    std::vector<Json> copy() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Works on copy() and takes no lock itself: std::mutex is not recursive, and holding it while
    // calling copy() would lock it twice on one thread. An event without a state appears as "?",
    // which no expected list contains.
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (const Json& e : copy()) {
            out.push_back(e.value("state", "?"));
        }
        return out;
    }
};

// The callback holds the log by shared pointer, so a shell that outlives the test keeps its log
// alive. Only the "event" part of each line is kept, whatever envelope surrounds it.
ShellHandle recording_shell(const std::shared_ptr<EventLog>& log) {
    return std::make_shared<HeadlessShell>([log](const std::string& line) {
        std::lock_guard lock(log->mutex);
        log->events.push_back(Json::parse(line)["event"]);
    });
}

// Gives each test its own host, signing key, client and log. Both TWK_ variables are cleared
// first, so that values set on the machine running the tests do not reach the updater; a test that
// wants an override sets it itself with ScopedEnv.
class UpdateCheck : public ::testing::Test {
protected:
    UpdateCheck() {
        ::unsetenv("TWK_UPDATE_URL");
        ::unsetenv("TWK_AUTOUPDATE");
        auto made = HttpClient::create();
        if (!made) {
            throw std::runtime_error(made.error());
        }
        client = std::move(*made);
        settings.manifest_url = host.url("/latest.json");
        settings.public_key = key.public_base64();
    }

    UpdateOutcome check(Updater& updater) { return updater.run_update_check(*shell, *client); }
    // Uses a new Updater each time, which remembers no ready update from an earlier check. Tests
    // that read ready_update_version afterwards need the other overload, as this updater is gone
    // on return.
    UpdateOutcome check() {
        Updater updater(settings);
        return check(updater);
    }

    fs::path temp_folder() const { return private_temp_dir(); }
    std::vector<std::string> temp_files() const { return test::private_temp_names(); }

    test::TempDir home;
    test::ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", home.path().string()};
    // Points OpenSSL at the test server's certificate authority. It is a member, so it is in place
    // before the constructor body creates the client.
    test::ScopedEnv ca{"SSL_CERT_FILE", test::TestHttpsServer::ca_file()};
    test::ReleaseKey key;
    UpdateHost host;
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    ShellHandle shell = recording_shell(log);
    UpdaterSettings settings;
};

// The signature in release-1.0.2.json is made over the digest of exactly this text, so a change of
// even one byte here breaks the SignedElsewhere tests.
const std::string k_installer = "#!/bin/sh\necho installing\n";

TEST_F(UpdateCheck, NewerSignedReleaseBecomesTheReadyUpdate) {
    host.publish(key, "1.0.2", k_installer, "Faster downloads.");
    Updater updater(settings);
    EXPECT_EQ(check(updater), UpdateOutcome::ready);

    // Compares whole events and not just their states, so an added field, a second progress event
    // or another order fails the test.
    EXPECT_EQ(log->copy(),
              (std::vector<Json>{
                  {{"type", "update"}, {"state", "downloading"}, {"version", "1.0.2"}, {"pct", 0}},
                  {{"type", "update"},
                   {"state", "ready"},
                   {"version", "1.0.2"},
                   {"notes", "Faster downloads."}},
              }));
    EXPECT_EQ(updater.ready_update_version(), "1.0.2");
    const fs::path saved = temp_folder() / "Tarnwick-setup-1.0.2";
    EXPECT_EQ(test::read_text(saved), k_installer);
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    // 07777 masks off the file type. 0700 lets the owner read and run the installer and gives
    // other users nothing.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(temp_files(), std::vector<std::string>{"Tarnwick-setup-1.0.2"});
    for (const auto& r : host.requests()) {
        EXPECT_EQ(r.user_agent, "Tarnwick/1.0.1 (Linux)") << r.target;
    }

    // From now on every check answers at once: no request, no event.
    const auto seen = host.requests().size();
    EXPECT_EQ(check(updater), UpdateOutcome::ready);
    EXPECT_EQ(host.requests().size(), seen);
    EXPECT_EQ(log->copy().size(), 2u);
}

// One manifest or host change from a good release, and what the check makes of it.
struct OutcomeCase {
    const char* name;
    // Called after a good release has been published, with the key that signed it, so a case can
    // change one thing and sign again where it needs to.
    std::function<void(UpdateHost&, const test::ReleaseKey&)> change;
    UpdateOutcome outcome;
    std::vector<std::string> events;
    // Kept apart from the outcome, because an error can come before the download, as with a bad
    // signature, or after it, as with a wrong digest.
    bool installer_fetched;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.name;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    return text;
}

// Re-signs the served manifest for a new version.
void with_version(UpdateHost& h, const test::ReleaseKey& key, const std::string& version) {
    Json m = h.manifest;
    m["version"] = version;
    // The signature covers the version as text together with the digest, so a new version needs a
    // new signature even though the installer is the same.
    m["sig"] = key.sign(version, m["sha256"].get<std::string>());
    h.serve(m);
}

void with_sig_bytes(UpdateHost& h, std::vector<unsigned char> sig) {
    Json m = h.manifest;
    m["sig"] = encode_base64(sig);
    h.serve(m);
}

// Replaces one field and leaves the signature as it was. A changed version or digest therefore no
// longer fits it, apart from the digest's letter case, while url and notes are not covered by it.
void with(UpdateHost& h, const char* key, Json value) {
    Json m = h.manifest;
    m[key] = std::move(value);
    h.serve(m);
}

// Serves the manifest with `sha256` for its digest, signed as a release is.
void with_signed_digest(UpdateHost& h, const test::ReleaseKey& key, const std::string& sha256) {
    with(h, "sha256", sha256);
    // The second call starts from h.manifest, so it depends on serve() having stored the new
    // digest there.
    with(h, "sig", key.sign(h.manifest["version"].get<std::string>(), sha256));
}

std::string digest_of(const UpdateHost& h) {
    return h.manifest["sha256"].get<std::string>();
}

const std::vector<std::string> k_ready_events = {"downloading", "ready"};
const std::vector<std::string> k_none = {};
// Only a digest that does not fit the installer sends "error" to the page; the other failures in
// the table end without an event of their own.
const std::vector<std::string> k_digest_error_events = {"downloading", "error"};

class Outcome : public UpdateCheck, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcome, FollowsTheTable) {
    const OutcomeCase& c = GetParam();
    host.publish(key, "1.0.2", k_installer);
    c.change(host, key);
    Updater updater(settings);

    // Compares the outcomes as words, so a failure names them. The std::string makes the
    // comparison one of text and not of pointers.
    EXPECT_EQ(outcome_word(check(updater)), std::string(outcome_word(c.outcome)));
    EXPECT_EQ(log->states(), c.events);
    EXPECT_EQ(host.count("/latest.json"), 1u);
    // An exact count, so a download that started before a refused signature would be caught,
    // though the outcome is the same error.
    EXPECT_EQ(host.count("/setup"), c.installer_fetched ? 1u : 0u);
    if (c.outcome == UpdateOutcome::ready) {
        EXPECT_EQ(updater.ready_update_version(), host.manifest["version"].get<std::string>());
        EXPECT_EQ(temp_files().size(), 1u);
    } else {
        EXPECT_EQ(updater.ready_update_version(), std::nullopt);
        EXPECT_TRUE(temp_files().empty()) << "nothing saved";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Outcome,
                         ::testing::Values(
                             OutcomeCase{"newer_and_signed",
                                         [](UpdateHost&, const test::ReleaseKey&) {},
                                         UpdateOutcome::ready, k_ready_events, true},
                             OutcomeCase{"leading_letters_v",
                                         [](UpdateHost& h, const test::ReleaseKey& k) {
                                             // Leading letters do not count in the comparison, so
                                             // vv1.0.2 is newer than 1.0.1, but they are part of
                                             // the signed text.
                                             with_version(h, k, "vv1.0.2");
                                         },
                                         UpdateOutcome::ready, k_ready_events, true},
                             OutcomeCase{"upper_case_sha256",
                                         [](UpdateHost& h, const test::ReleaseKey&) {
                                             // The signature is still the one over the lower-case
                                             // digest and must hold, so the check has to bring the
                                             // digest to lower case before it verifies.
                                             with(h, "sha256",
                                                  upper(h.manifest["sha256"].get<std::string>()));
                                         },
                                         UpdateOutcome::ready, k_ready_events, true},
                             OutcomeCase{"signed_over_the_upper_case_digest",
                                         [](UpdateHost& h, const test::ReleaseKey& k) {
                                             const std::string sha =
                                                 upper(h.manifest["sha256"].get<std::string>());
                                             with(h, "sha256", sha);
                                             // The reverse of the case above: the signature is
                                             // over the capitals, the check verifies the
                                             // lower-case form, and the two do not match.
                                             with(h, "sig", k.sign("1.0.2", sha));
                                         },
                                         UpdateOutcome::error, k_none, false},
                             OutcomeCase{"manifest_served_with_404",
                                         [](UpdateHost& h, const test::ReleaseKey&) {
                                             // The body decides and not the status: a valid
                                             // manifest is used even when it comes with 404. For
                                             // the installer the status does count, as
                                             // installer_not_found shows.
                                             h.manifest_status = 404;
                                         },
                                         UpdateOutcome::ready, k_ready_events, true},
                             OutcomeCase{"plain_http_url",
                                         [](UpdateHost& h, const test::ReleaseKey&) {
                                             std::string url = h.url("/setup");
                                             with(h, "url", "http://" + url.substr(8));
                                         },
                                         UpdateOutcome::error, k_none, false},
                             OutcomeCase{"upper_case_scheme",
                                         [](UpdateHost& h, const test::ReleaseKey&) {
                                             std::string url = h.url("/setup");
                                             with(h, "url", "HTTPS://" + url.substr(8));
                                         },
                                         UpdateOutcome::error, k_none, false},
                             OutcomeCase{"signature_of_63_bytes",
                                         [](UpdateHost& h, const test::ReleaseKey& k) {
                                             auto sig = k.sign_bytes(
                                                 "1.0.2", h.manifest["sha256"].get<std::string>());
                                             sig.pop_back();
                                             with_sig_bytes(h, sig);
                                         },
                                         UpdateOutcome::error, k_none, false},
                             OutcomeCase{"signature_of_65_bytes",
                                         [](UpdateHost& h, const test::ReleaseKey& k) {
                                             auto sig = k.sign_bytes(
                                                 "1.0.2", h.manifest["sha256"].get<std::string>());
                                             // The first 64 bytes are the genuine signature, so a
                                             // check that read just those and ignored the rest
                                             // would let this pass.
                                             sig.push_back(0);
                                             with_sig_bytes(h, sig);
                                         },
                                         UpdateOutcome::error, k_none, false},
                             OutcomeCase{"signature_without_padding",
                                         [](UpdateHost& h, const test::ReleaseKey&) {
                                             const std::string sig =
                                                 h.manifest["sig"].get<std::string>();
                                             // 64 bytes give 88 characters ending in "==", and
                                             // cutting at the first "=" leaves the 86 that carry
                                             // all the bits.
                                             with(h, "sig", sig.substr(0, sig.find('=')));
                                         },
                                         UpdateOutcome::error, k_none, false},
                             OutcomeCase{"signature_of_another_version",
                                         [](UpdateHost& h, const test::ReleaseKey& k) {
                                             with(h, "sig",
                                                  k.sign("1.0.3",
                                                         h.manifest["sha256"].get<std::string>()));
                                         },
                                         UpdateOutcome::error, k_none, false},
                             OutcomeCase{"signed_by_another_key",
                                         [](UpdateHost& h, const test::ReleaseKey&) {
                                             // Depends on each default-built ReleaseKey being a
                                             // new key, as the fixture's own key is built in the
                                             // same way.
                                             with(h, "sig",
                                                  test::ReleaseKey().sign(
                                                      "1.0.2",
                                                      h.manifest["sha256"].get<std::string>()));
                                         },
                                         UpdateOutcome::error, k_none, false},
                             // Each of these is signed as a good release is; only the
                             // installer's own digest can tell.
                             OutcomeCase{"digest_mismatch",
                                         [](UpdateHost& h, const test::ReleaseKey& k) {
                                             // The signature matches the digest in the manifest,
                                             // so the check goes on to download and fails only
                                             // when it hashes the installer; nothing of it may
                                             // then stay in the folder.
                                             with_signed_digest(h, k,
                                                                sha256_hex("another installer"));
                                         },
                                         UpdateOutcome::error, k_digest_error_events, true},
                             OutcomeCase{"digest_with_its_last_character_changed",
                                         [](UpdateHost& h, const test::ReleaseKey& k) {
                                             std::string sha = digest_of(h);
                                             // Picks 1 if the last character is 0 and otherwise 0,
                                             // so the result always differs from the real digest
                                             // and is still valid hex.
                                             sha.back() = sha.back() == '0' ? '1' : '0';
                                             with_signed_digest(h, k, sha);
                                         },
                                         UpdateOutcome::error, k_digest_error_events, true},
                             OutcomeCase{"digest_without_its_last_character",
                                         [](UpdateHost& h, const test::ReleaseKey& k) {
                                             with_signed_digest(h, k, digest_of(h).substr(0, 63));
                                         },
                                         UpdateOutcome::error, k_digest_error_events, true},
                             OutcomeCase{"digest_with_a_character_more",
                                         [](UpdateHost& h, const test::ReleaseKey& k) {
                                             with_signed_digest(h, k, digest_of(h) + "0");
                                         },
                                         UpdateOutcome::error, k_digest_error_events, true},
                             OutcomeCase{"digest_twice_over",
                                         [](UpdateHost& h, const test::ReleaseKey& k) {
                                             // 128 characters whose first 64 and last 64 both
                                             // match, so neither a prefix nor a suffix comparison
                                             // may be used.
                                             with_signed_digest(h, k, digest_of(h) + digest_of(h));
                                         },
                                         UpdateOutcome::error, k_digest_error_events, true},
                             OutcomeCase{"empty_digest",
                                         [](UpdateHost& h, const test::ReleaseKey& k) {
                                             // An empty digest is signed like the others, and must
                                             // count as a mismatch and not as a digest left out.
                                             with_signed_digest(h, k, "");
                                         },
                                         UpdateOutcome::error, k_digest_error_events, true},
                             OutcomeCase{"installer_not_found",
                                         [](UpdateHost& h, const test::ReleaseKey&) {
                                             h.installer_status = 404;
                                         },
                                         UpdateOutcome::error,
                                         std::vector<std::string>{"downloading"}, true},
                             OutcomeCase{"same_version",
                                         [](UpdateHost& h, const test::ReleaseKey& k) {
                                             // The program is at 1.0.1, as its user agent shows,
                                             // so an equal version is not an update and is not
                                             // even downloaded.
                                             with_version(h, k, "1.0.1");
                                         },
                                         UpdateOutcome::latest, k_none, false},
                             OutcomeCase{"older_version_unsigned",
                                         [](UpdateHost& h, const test::ReleaseKey&) {
                                             // The signature no longer fits the version, yet the
                                             // answer is latest and not error: versions are
                                             // compared before the signature is checked.
                                             with(h, "version", "1.0");
                                         },
                                         UpdateOutcome::latest, k_none, false},
                             OutcomeCase{"version_leaving_the_folder",
                                         [](UpdateHost& h, const test::ReleaseKey& k) {
                                             // The version becomes part of the saved file's name,
                                             // so one with slashes and dots could point outside
                                             // the folder. It is correctly signed here, which
                                             // shows that the refusal is about its form.
                                             with_version(h, k, "1.0.1./../../x");
                                         },
                                         UpdateOutcome::error, k_none, false},
                             OutcomeCase{"version_with_a_zero_byte",
                                         [](UpdateHost& h, const test::ReleaseKey& k) {
                                             // The length 4 is needed: without it the string would
                                             // end at the zero byte and the case would test "2."
                                             // instead.
                                             with_version(h, k, std::string("2.\0x", 4));
                                         },
                                         UpdateOutcome::error, k_none, false},
                             OutcomeCase{"manifest_not_json",
                                         [](UpdateHost& h, const test::ReleaseKey&) {
                                             h.manifest_body = "<html>not found</html>";
                                         },
                                         UpdateOutcome::error, k_none, false},
                             OutcomeCase{"manifest_after_a_byte_order_mark",
                                         [](UpdateHost& h, const test::ReleaseKey&) {
                                             // These three bytes are the UTF-8 byte order mark,
                                             // here in front of a manifest that is otherwise good.
                                             h.manifest_body = "\xEF\xBB\xBF" + h.manifest.dump();
                                         },
                                         UpdateOutcome::error, k_none, false},
                             OutcomeCase{"manifest_nesting_past_127_levels",
                                         [](UpdateHost& h, const test::ReleaseKey&) {
                                             // The outer object is a level of its own, so 128
                                             // brackets make 129 levels. substr(1) drops the
                                             // opening brace of the dumped manifest, whose fields
                                             // then continue the object begun here.
                                             h.manifest_body =
                                                 "{\"notes\":" + std::string(128, '[') +
                                                 std::string(128, ']') + "," +
                                                 h.manifest.dump().substr(1);
                                         },
                                         UpdateOutcome::error, k_none, false},
                             OutcomeCase{"manifest_nesting_127_levels",
                                         [](UpdateHost& h, const test::ReleaseKey&) {
                                             // 126 brackets inside the object make 127 levels, and
                                             // the release is still found.
                                             h.manifest_body =
                                                 "{\"notes\":" + std::string(126, '[') +
                                                 std::string(126, ']') + "," +
                                                 h.manifest.dump().substr(1);
                                         },
                                         UpdateOutcome::ready, k_ready_events, true},
                             OutcomeCase{"manifest_not_an_object",
                                         [](UpdateHost& h, const test::ReleaseKey&) {
                                             // Valid JSON with no version to read counts as
                                             // nothing newer, so this is latest, while text that
                                             // does not parse is an error.
                                             h.manifest_body = "[\"2.0\"]";
                                         },
                                         UpdateOutcome::latest, k_none, false},
                             OutcomeCase{"version_not_a_string",
                                         [](UpdateHost& h, const test::ReleaseKey&) {
                                             // The number 2 is not read as version 2, which would
                                             // be newer than 1.0.1; a version that is not a string
                                             // counts as none.
                                             with(h, "version", 2);
                                         },
                                         UpdateOutcome::latest, k_none, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A manifest signed outside the program, so that a wrong signed text that
// the program's own signer and its check agree on cannot pass unseen. Made
// once from the seed of the test release key (TWK_TEST_RELEASE_KEY is its
// public half), with OpenSSL 3:
//   { printf '\060\056\002\001\000\060\005\006\003\053\145\160\004\042\004\040'
//     printf '%s' 'Tarnwick headless test key seed.'; } |
//     openssl pkey -inform DER -out key.pem
//   digest=$(printf '#!/bin/sh\necho installing\n' | sha256sum | cut -c1-64)
//   printf 'twk-release|1.0.2|%s' "$digest" > signed.txt
//   openssl pkeyutl -sign -rawin -inkey key.pem -in signed.txt | base64 -w0
// (the bytes before the seed make it a PKCS#8 Ed25519 key). The manifest has
// no "url": the test gives its host's, which the signature does not cover.
struct SignedElsewhereCase {
    const char* name;
    std::function<void(Json&)> change;
    std::string installer;
    UpdateOutcome outcome;
    std::vector<std::string> events;
};

void PrintTo(const SignedElsewhereCase& c, std::ostream* os) {
    *os << c.name;
}

class SignedElsewhere : public UpdateCheck,
                        public ::testing::WithParamInterface<SignedElsewhereCase> {};

TEST_P(SignedElsewhere, HoldsOnlyForTheVersionAndDigestItWasMadeFor) {
    const SignedElsewhereCase& c = GetParam();
    Json manifest =
        Json::parse(test::read_text(fs::path(TWK_UPDATER_FIXTURES) / "release-1.0.2.json"));
    // Stops here if k_installer and the fixture have drifted apart, since the results below would
    // then be misleading.
    ASSERT_EQ(manifest["sha256"], sha256_hex(k_installer)) << "the fixture signs k_installer";
    manifest["url"] = host.url("/setup");
    c.change(manifest);
    host.serve(manifest);
    host.installer_body = c.installer;
    // Must be set before check(), which builds its Updater from the settings; the key made by the
    // fixture did not sign this manifest.
    settings.public_key = TWK_TEST_RELEASE_KEY;

    EXPECT_EQ(outcome_word(check()), std::string(outcome_word(c.outcome)))
        << "for the manifest " << manifest.dump();
    EXPECT_EQ(log->states(), c.events);
}

INSTANTIATE_TEST_SUITE_P(
    Fixture, SignedElsewhere,
    ::testing::Values(
        SignedElsewhereCase{"as_signed", [](Json&) {}, k_installer, UpdateOutcome::ready,
                            k_ready_events},
        SignedElsewhereCase{"digest_in_capitals",
                            [](Json& m) { m["sha256"] = upper(m["sha256"].get<std::string>()); },
                            k_installer, UpdateOutcome::ready, k_ready_events},
        SignedElsewhereCase{"other_notes", [](Json& m) { m["notes"] = "Not what was signed."; },
                            k_installer, UpdateOutcome::ready, k_ready_events},
        SignedElsewhereCase{"another_version", [](Json& m) { m["version"] = "1.0.3"; }, k_installer,
                            UpdateOutcome::error, k_none},
        // The same version to the comparison, but another text.
        SignedElsewhereCase{"the_version_written_otherwise",
                            [](Json& m) { m["version"] = "v1.0.2"; }, k_installer,
                            UpdateOutcome::error, k_none},
        // An installer that matches its digest, which the signature does not name.
        SignedElsewhereCase{"another_digest",
                            [](Json& m) { m["sha256"] = sha256_hex("another installer"); },
                            "another installer", UpdateOutcome::error, k_none}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateCheck, ABadPublicKeyFailsBeforeTheDownload) {
    host.publish(key, "1.0.2", k_installer);
    // The third key is cut from 44 characters to 43, which removes just its padding.
    const std::vector<std::string> bad_keys = {
        "", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", key.public_base64().substr(0, 43)};
    for (const std::string& bad : bad_keys) {
        settings.public_key = bad;
        EXPECT_EQ(check(), UpdateOutcome::error) << bad;
    }
    EXPECT_TRUE(log->copy().empty());
    EXPECT_EQ(host.count("/setup"), 0u);
}

TEST_F(UpdateCheck, ManifestAddressGetsATimeStampEvenAfterAQuery) {
    // Version 1.0.1 is not newer, so the check ends after the manifest and the only request to
    // look at is that one.
    host.publish(key, "1.0.1", k_installer);
    const std::string address = host.url("/latest.json?channel=beta");
    // Takes the place of settings.manifest_url, which still holds the address without a query.
    // ScopedEnv confines it to this test.
    test::ScopedEnv url("TWK_UPDATE_URL", address);
    const auto before = static_cast<std::uint64_t>(corrected_now_secs());
    EXPECT_EQ(check(), UpdateOutcome::latest);
    // The two readings of the clock bracket the stamp, so the test does not depend on staying
    // within one second.
    const auto after = static_cast<std::uint64_t>(corrected_now_secs());

    const auto seen = host.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The stamp is added as ?t= whatever the address already holds, so an address with a query
    // gets a second question mark.
    const std::string prefix = "/latest.json?channel=beta?t=";
    ASSERT_EQ(seen[0].target.rfind(prefix, 0), 0u) << seen[0].target;
    const std::string stamp = seen[0].target.substr(prefix.size());
    ASSERT_FALSE(stamp.empty());
    // Only digits may follow, because stoull below would stop quietly at the first other
    // character.
    ASSERT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
    EXPECT_GE(std::stoull(stamp), before);
    EXPECT_LE(std::stoull(stamp), after);
}

TEST_F(UpdateCheck, DefaultAddressIsUsedWithoutTheVariable) {
    host.publish(key, "1.0.1", k_installer);
    EXPECT_EQ(check(), UpdateOutcome::latest);
    const auto seen = host.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target.rfind("/latest.json?t=", 0), 0u) << seen[0].target;
    EXPECT_EQ(seen[0].user_agent, "Tarnwick/1.0.1 (Linux)");

    EXPECT_EQ(UpdaterSettings{}.manifest_url.rfind("https://", 0), 0u);
    EXPECT_TRUE(UpdaterSettings{}.manifest_url.ends_with("/twk/latest.json"));
}

TEST_F(UpdateCheck, UnreachableManifestIsAnError) {
    // Relies on nothing listening on port 9 of this machine, so the connection itself fails.
    settings.manifest_url = "https://127.0.0.1:9/latest.json";
    EXPECT_EQ(check(), UpdateOutcome::error);
    EXPECT_TRUE(log->copy().empty());
}

// 4 MiB, well above the 1 MiB limit, because bytes the host has written may still sit in socket
// buffers when the client hangs up, and far below the 64 MiB announced.
constexpr std::uint64_t k_sent_bytes_limit = 4 << 20;

TEST_F(UpdateCheck, InstallerAnnouncedAsTooLargeIsRefusedBeforeItsBody) {
    EXPECT_EQ(UpdaterSettings{}.max_installer_bytes, 512ull << 20);
    settings.max_installer_bytes = 1 << 20;
    host.publish(key, "1.0.2", k_installer);
    // Shared with the host's callback, which runs on another thread and may still hold it when the
    // test ends.
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    host.installer_handler = [sent](const httplib::Request&, httplib::Response& res) {
        // A provider with a length makes httplib send Content-Length, so the client can see 64 MiB
        // against its 1 MiB limit before a byte of the body.
        res.set_content_provider(64ull << 20, "application/octet-stream",
                                 [sent](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                     const std::string chunk(std::min<std::size_t>(length, 65536),
                                                             'x');
                                     if (!sink.write(chunk.data(), chunk.size())) {
                                         return false;
                                     }
                                     *sent += chunk.size();
                                     return true;
                                 });
    };
    EXPECT_EQ(check(), UpdateOutcome::error);
    EXPECT_EQ(log->states(), (std::vector<std::string>{"downloading"}));
    EXPECT_TRUE(temp_files().empty());
    EXPECT_LT(sent->load(), k_sent_bytes_limit) << "the transfer was dropped, not read to its end";
}

TEST_F(UpdateCheck, InstallerGrowingPastTheLimitIsRefused) {
    settings.max_installer_bytes = 1 << 20;
    // Exactly the limit is still taken.
    const std::string at_limit(1 << 20, 'i');
    host.publish(key, "1.0.2", at_limit);
    {
        Updater updater(settings);
        EXPECT_EQ(check(updater), UpdateOutcome::ready);
    }
    // The accepted installer would otherwise still be there and spoil the check for an empty
    // folder at the end.
    fs::remove_all(temp_folder());
    log->events.clear();

    // One byte more, sent without a length.
    const std::string over = at_limit + "i";
    host.publish(key, "1.0.2", over);
    host.installer_handler = [over](const httplib::Request&, httplib::Response& res) {
        // Chunked transfer carries no total length, so the limit can only be noticed by counting
        // the bytes as they arrive.
        res.set_chunked_content_provider(
            "application/octet-stream", [over](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= over.size()) {
                    sink.done();
                    return true;
                }
                // 1 MiB and one byte make 16 pieces of 65536 bytes and a last one of a single
                // byte, the one past the limit.
                const std::size_t n = std::min<std::size_t>(65536, over.size() - offset);
                return sink.write(over.data() + offset, n);
            });
    };
    EXPECT_EQ(check(), UpdateOutcome::error);
    EXPECT_EQ(log->states(), (std::vector<std::string>{"downloading"}));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(UpdateCheck, ASecondCheckWaitsForTheRunningOneAndThenAnswersReady) {
    host.publish(key, "1.0.2", k_installer);
    Updater updater(settings);
    host.hold_installer(true);
    UpdateOutcome first = UpdateOutcome::error;
    UpdateOutcome second = UpdateOutcome::error;
    std::jthread a([&] { first = check(updater); });
    // The second check must start while the first is surely in its download, or the two might not
    // overlap.
    ASSERT_TRUE(host.wait_for_installer_request());
    std::jthread b([&] { second = check(updater); });
    // Gives the second check the chance to overtake, which it must not take.
    std::this_thread::sleep_for(200ms);
    host.hold_installer(false);
    // The outcomes are plain variables written by the threads, so both are joined before they are
    // read.
    a.join();
    b.join();

    EXPECT_EQ(first, UpdateOutcome::ready);
    EXPECT_EQ(second, UpdateOutcome::ready);
    EXPECT_EQ(host.count("/latest.json"), 1u);
    EXPECT_EQ(host.count("/setup"), 1u);
    EXPECT_EQ(log->states(), k_ready_events);
}

TEST_F(UpdateCheck, TheLoopChecksAgainAfterEachCheck) {
    // The first check finds nothing newer; a later one finds the release.
    host.publish(key, "1.0.1", k_installer);
    settings.first_check = 0ms;
    settings.check_every = 20ms;
    auto updater = std::make_shared<Updater>(settings);
    start_update_loop(shell, client, updater);

    // One deadline for both waits together, so a loop that stops fails the test after 30 s instead
    // of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (host.count("/latest.json") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // The manifest offers 1.0.1 up to here, so a ready update now would be wrong and the second
    // wait would prove nothing.
    ASSERT_EQ(updater->ready_update_version(), std::nullopt);
    host.publish(key, "1.0.2", k_installer);
    while (!updater->ready_update_version() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(updater->ready_update_version(), "1.0.2");
    EXPECT_GE(host.count("/latest.json"), 2u);
    // Once ready, the loop's checks answer at once and fetch nothing more.
    const auto seen = host.requests().size();
    // At 20 ms between checks this leaves room for about five turns of the loop.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host.requests().size(), seen);
}

} // namespace
} // namespace twk
