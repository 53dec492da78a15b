/*
 * Finds, downloads, verifies and starts a newer release of the program. Blocking and non-blocking
 * callers alike leave a waiter in m_turns, and the one that finds nobody serving sets off serve,
 * which makes one check at a time and answers its whole batch. A check goes from the manifest
 * through version, signature, download and digest to a saved installer in m_ready. Once m_ready is
 * set, later checks answer from it without a new fetch, and install_update starts the installer it
 * names.
 */
#include "updater/updater.hpp"

#include "updater/installer.hpp"
#include "updater/release_signature.hpp"
#include "updater/version.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/runtime.hpp"
#include "util/unicode.hpp"

#include <future>
#include <limits>
#include <utility>

namespace twk {

namespace {

// A manifest is a few hundred bytes; anything near this is not one.
constexpr std::size_t k_max_manifest_bytes = 1 << 20;

std::string json_text(const Json& document, const char* key) {
    auto it = document.find(key);
    if (it == document.end() || !it->is_string()) {
        return {};
    }
    return it->get<std::string>();
}

// Set and valid Unicode; any value, also empty, counts.
std::optional<std::string> unicode_env(const char* name) {
    auto value = env_var(name);
    if (!value || !is_valid_utf8(*value)) {
        return std::nullopt;
    }
    return value;
}

// Casting a double that the integer type cannot hold is undefined, so both ends are cut off first.
// The negated test also catches NaN, and the upper bound is 2^64 because the largest 64-bit value
// has no exact double. 12.9 gives 12.
std::uint64_t whole_seconds(double secs) {
    if (!(secs > 0)) {
        return 0;
    }
    if (secs >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(secs);
}

Result<UpdateManifest> fetch_manifest(const HttpClient& client, const std::string& address,
                                      ReceivePace pace) {
    std::string body;
    HttpRequest request;
    request.url = address;
    request.user_agent = k_updater_user_agent;
    request.min_pace = pace;
    // Refuses a chunk before appending it, so body never grows past the limit.
    request.on_body = [&body](std::string_view chunk) {
        if (body.size() + chunk.size() > k_max_manifest_bytes) {
            return false;
        }
        body.append(chunk);
        return true;
    };
    // The status is not looked at: whatever answer holds a manifest counts.
    if (auto response = http_perform(client, request); !response) {
        return std::move(response).take_error();
    }
    auto document = read_json(body, k_stored_json_depth);
    if (!document) {
        return std::move(document).take_error();
    }
    if (document->too_deep) {
        return error("the manifest nests too deeply");
    }
    return read_manifest(document->value);
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// The installer, received straight into its file.
Result<std::unique_ptr<InstallerFile>>
fetch_installer(const HttpClient& client, const std::string& url, const UpdaterSettings& settings) {
    auto file = InstallerFile::create(private_temp_dir());
    if (!file) {
        return std::move(file).take_error();
    }
    InstallerFile& out = **file;
    const std::uint64_t max_bytes = settings.max_installer_bytes;
    HttpRequest request;
    request.url = url;
    request.user_agent = k_updater_user_agent;
    request.min_pace = settings.transfer_pace;
    // Turns down an installer by its announced length before any of it is written. The length may
    // be absent, so on_body counts received bytes too; exactly max_bytes still passes both.
    request.on_response = [max_bytes](long status, std::optional<std::uint64_t> length) {
        return is_success(status) && !(length && *length > max_bytes);
    };
    Status written;
    request.on_body = [&out, &written, max_bytes](std::string_view chunk) {
        if (out.size() + chunk.size() > max_bytes) {
            return false;
        }
        written = out.write(chunk);
        return written.ok();
    };
    auto response = http_perform(client, request);
    // Looked at before the response: a failed write makes on_body refuse the chunk, and the
    // write's own error names the real cause.
    if (!written) {
        return std::move(written).take_error();
    }
    if (!response) {
        return std::move(response).take_error();
    }
    // An empty body never reaches on_response.
    if (!is_success(response->status)) {
        return error("status " + std::to_string(response->status));
    }
    return file;
}

Json update_event(const char* state) {
    Json event = Json::object();
    event["type"] = "update";
    event["state"] = state;
    return event;
}

} // namespace

UpdateManifest read_manifest(const Json& document) {
    UpdateManifest manifest;
    if (!document.is_object()) {
        return manifest;
    }
    manifest.version = json_text(document, "version");
    manifest.url = json_text(document, "url");
    // The lower-cased text goes into both the signed message and the digest comparison, so a
    // signature must have been made over that form.
    manifest.sha256 = to_lower_for_ascii_match(json_text(document, "sha256"));
    manifest.sig = json_text(document, "sig");
    manifest.notes = json_text(document, "notes");
    return manifest;
}

const char* outcome_word(UpdateOutcome outcome) {
    switch (outcome) {
    case UpdateOutcome::ready:
        return "ready";
    case UpdateOutcome::latest:
        return "latest";
    case UpdateOutcome::error:
        break;
    }
    return "error";
}

void emit_update_event(Shell& shell, const Json& event) {
    (void)emit_event(shell, event);
}

Updater::Updater(UpdaterSettings settings) : m_settings(std::move(settings)) {}

std::string Updater::manifest_address() const {
    std::string address = unicode_env("TWK_UPDATE_URL").value_or(m_settings.manifest_url);
    // Appended even after an existing query: the stamp only defeats caches.
    return address + "?t=" + std::to_string(whole_seconds(corrected_now_secs()));
}

std::optional<std::string> Updater::ready_update_version() {
    return m_ready.with([](const std::optional<ReadyUpdate>& ready) -> std::optional<std::string> {
        if (!ready) {
            return std::nullopt;
        }
        return ready->version;
    });
}

Status Updater::install_update() {
    // Works on a copy and leaves m_ready as it is, so a failed start can be tried again.
    const std::optional<ReadyUpdate> ready = m_ready.copy();
    if (!ready) {
        return error(k_no_update_ready);
    }
    return start_installer(ready->installer);
}

bool Updater::enqueue(Waiter waiter) {
    // Adding the waiter and claiming the turn are one step. The old value of running decides: a
    // caller that finds it false gets true back and must see that serve runs; one that finds it
    // true only leaves its waiter.
    return m_turns.with([&](Turns& turns) {
        turns.waiting.push_back(std::move(waiter));
        return !std::exchange(turns.running, true);
    });
}

void Updater::serve() {
    // Two checks must not write the same installer file at once.
    for (;;) {
        // Clears running in the same step that finds the list empty. Done separately, a waiter
        // added in between would see running still true, start no server and never be answered.
        std::vector<Waiter> batch = m_turns.with([](Turns& turns) {
            turns.running = !turns.waiting.empty();
            return std::exchange(turns.waiting, {});
        });
        if (batch.empty()) {
            return;
        }
        // The whole batch shares one check, made with the shell and client of its first waiter.
        // Waiters that arrive meanwhile form the next batch.
        const UpdateOutcome outcome = check(*batch.front().shell, *batch.front().client);
        for (Waiter& waiter : batch) {
            waiter.done(outcome);
        }
    }
}

void Updater::check_async(ShellHandle shell, std::shared_ptr<const HttpClient> client,
                          CheckDone done) {
    // Taken before the moves below empty the handles. The waiter carries the handles too, which
    // keeps both objects alive until it is answered.
    Shell* shell_ref = shell.get();
    const HttpClient* client_ref = client.get();
    if (enqueue({shell_ref, client_ref, std::move(shell), std::move(client), std::move(done)})) {
        // Holding self keeps the Updater alive while the task runs, so it must be owned by a
        // shared_ptr.
        spawn([self = shared_from_this()] { self->serve(); });
    }
}

UpdateOutcome Updater::run_update_check(Shell& shell, const HttpClient& client) {
    std::promise<UpdateOutcome> answer;
    std::future<UpdateOutcome> outcome = answer.get_future();
    // Null owners are enough here, since this call blocks until answered and the caller's
    // references stay valid. It must not be called from a done callback: running is true there, so
    // it would wait for the very thread it blocks.
    if (enqueue({&shell, &client, nullptr, nullptr,
                 [&answer](UpdateOutcome o) { answer.set_value(o); }})) {
        serve();
    }
    return outcome.get();
}

UpdateOutcome Updater::check(Shell& shell, const HttpClient& client) {
    if (ready_update_version()) {
        return UpdateOutcome::ready;
    }
    auto manifest = fetch_manifest(client, manifest_address(), m_settings.transfer_pace);
    if (!manifest) {
        return UpdateOutcome::error;
    }
    const UpdateManifest& m = *manifest;
    // A manifest without a version parses as the single part 0, which is never newer, so it ends
    // as latest rather than error.
    if (!is_newer_version(parse_version(m.version), parse_version(k_version))) {
        return UpdateOutcome::latest;
    }
    // The version becomes part of a file name, signed or not.
    if (!is_file_name_safe_version(m.version)) {
        return UpdateOutcome::error;
    }
    if (m.url.size() < 8 || !m.url.starts_with("https://")) {
        return UpdateOutcome::error;
    }
    const auto key = decode_public_key(m_settings.public_key);
    if (!key) {
        return UpdateOutcome::error;
    }
    // Comes before any event or download, so the page hears nothing of a release that fails here.
    // The signed message holds version and digest, not the URL; the digest test below ties the
    // received bytes to it.
    const auto signature = decode_signature(m.sig);
    if (!signature || !verify_signature(*key, signed_message(m.version, m.sha256), *signature)) {
        return UpdateOutcome::error;
    }

    Json downloading = update_event("downloading");
    downloading["version"] = m.version;
    downloading["pct"] = 0;
    emit_update_event(shell, downloading);

    auto installer = fetch_installer(client, m.url, m_settings);
    if (!installer) {
        return UpdateOutcome::error;
    }
    if ((*installer)->sha256_hex() != m.sha256) {
        emit_update_event(shell, update_event("error"));
        return UpdateOutcome::error;
    }
    auto saved = (*installer)->keep(m.version);
    if (!saved) {
        return UpdateOutcome::error;
    }
    // Set before the ready event goes out, so that an install_update prompted by the event finds
    // it.
    m_ready.with([&](std::optional<ReadyUpdate>& ready) {
        ready = ReadyUpdate{std::move(*saved), m.version};
        return 0;
    });

    Json ready = update_event("ready");
    ready["version"] = m.version;
    ready["notes"] = m.notes;
    emit_update_event(shell, ready);

    // Being set is what counts, not the value: TWK_AUTOUPDATE=0 turns this on too.
    if (unicode_env("TWK_AUTOUPDATE")) {
        // A failed start is left for the user's own install_update.
        if (install_update()) {
            shell.request_exit(0);
        }
    }
    return UpdateOutcome::ready;
}

namespace {

void schedule_check(ShellHandle shell, std::shared_ptr<HttpClient> client,
                    std::shared_ptr<Updater> updater, std::chrono::milliseconds delay,
                    std::chrono::milliseconds every) {
    spawn_after(delay, [shell = std::move(shell), client = std::move(client),
                        updater = std::move(updater), every]() mutable {
        // Taken before updater moves into the callback, which then keeps the Updater alive and
        // hands it to the next round. With a pause of 6 hours, a check that runs for a minute puts
        // the next one 6 hours after that minute.
        Updater& checker = *updater;
        // The outcome goes nowhere: the check tells the page through its
        // events. The next check counts from the end of this one.
        checker.check_async(shell, client,
                            [shell, client, updater = std::move(updater), every](UpdateOutcome) {
                                schedule_check(shell, client, updater, every, every);
                            });
    });
}

} // namespace

void start_update_loop(const ShellHandle& shell, std::shared_ptr<HttpClient> client,
                       std::shared_ptr<Updater> updater) {
    // Both times are read first, because the call below moves the pointer away.
    const auto first = updater->settings().first_check;
    const auto every = updater->settings().check_every;
    schedule_check(shell, std::move(client), std::move(updater), first, every);
}

} // namespace twk
