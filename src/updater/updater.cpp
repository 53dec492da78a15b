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

#include <limits>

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

std::uint64_t whole_seconds(double secs) {
    if (!(secs > 0)) {
        return 0;
    }
    if (secs >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(secs);
}

Result<UpdateManifest> fetch_manifest(const HttpClient& client, const std::string& address) {
    std::string body;
    HttpRequest request;
    request.url = address;
    request.user_agent = k_updater_user_agent;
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

Result<std::string> fetch_installer(const HttpClient& client, const std::string& url,
                                    std::uint64_t max_bytes) {
    std::string body;
    HttpRequest request;
    request.url = url;
    request.user_agent = k_updater_user_agent;
    request.on_response = [&body, max_bytes](long status, std::optional<std::uint64_t> length) {
        if (!is_success(status)) {
            return false;
        }
        if (length) {
            if (*length > max_bytes) {
                return false;
            }
            body.reserve(static_cast<std::size_t>(*length));
        }
        return true;
    };
    request.on_body = [&body, max_bytes](std::string_view chunk) {
        if (body.size() + chunk.size() > max_bytes) {
            return false;
        }
        body.append(chunk);
        return true;
    };
    auto response = http_perform(client, request);
    if (!response) {
        return std::move(response).take_error();
    }
    // An empty body never reaches on_response.
    if (!is_success(response->status)) {
        return error("status " + std::to_string(response->status));
    }
    return body;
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
    const std::optional<ReadyUpdate> ready = m_ready.copy();
    if (!ready) {
        return error(k_no_update_ready);
    }
    return start_installer(ready->installer);
}

UpdateOutcome Updater::run_update_check(Shell& shell, const HttpClient& client) {
    // Two checks must not write the same installer file at once.
    std::lock_guard turn(m_check_turn);
    return check(shell, client);
}

UpdateOutcome Updater::check(Shell& shell, const HttpClient& client) {
    if (ready_update_version()) {
        return UpdateOutcome::ready;
    }
    auto manifest = fetch_manifest(client, manifest_address());
    if (!manifest) {
        return UpdateOutcome::error;
    }
    const UpdateManifest& m = *manifest;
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
    const auto signature = decode_signature(m.sig);
    if (!signature || !verify_signature(*key, signed_message(m.version, m.sha256), *signature)) {
        return UpdateOutcome::error;
    }

    Json downloading = update_event("downloading");
    downloading["version"] = m.version;
    downloading["pct"] = 0;
    emit_update_event(shell, downloading);

    auto installer = fetch_installer(client, m.url, m_settings.max_installer_bytes);
    if (!installer) {
        return UpdateOutcome::error;
    }
    if (sha256_hex(*installer) != m.sha256) {
        emit_update_event(shell, update_event("error"));
        return UpdateOutcome::error;
    }
    auto saved = save_installer(private_temp_dir(), m.version, *installer);
    if (!saved) {
        return UpdateOutcome::error;
    }
    m_ready.with([&](std::optional<ReadyUpdate>& ready) {
        ready = ReadyUpdate{std::move(*saved), m.version};
        return 0;
    });

    Json ready = update_event("ready");
    ready["version"] = m.version;
    ready["notes"] = m.notes;
    emit_update_event(shell, ready);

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
        // The outcome goes nowhere: the check tells the page through its events.
        (void)updater->run_update_check(*shell, *client);
        schedule_check(std::move(shell), std::move(client), std::move(updater), every, every);
    });
}

} // namespace

void start_update_loop(const ShellHandle& shell, std::shared_ptr<HttpClient> client,
                       std::shared_ptr<Updater> updater) {
    const auto first = updater->settings().first_check;
    const auto every = updater->settings().check_every;
    schedule_check(shell, std::move(client), std::move(updater), first, every);
}

} // namespace twk
