#pragma once

#include "platform/shell.hpp"
#include "util/guarded.hpp"
#include "util/http.hpp"
#include "util/paths.hpp"
#include "util/result.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace twk {

inline constexpr const char* k_no_update_ready = "No update is ready.";
inline constexpr const char* k_updater_user_agent = k_user_agent;
inline constexpr const char* k_default_manifest_url = "https://dl.tarnwick.app/twk/latest.json";

// What the program is built with; tests give their own.
struct UpdaterSettings {
    // The manifest's address when TWK_UPDATE_URL is unset.
    std::string manifest_url = k_default_manifest_url;
    // The release public key: 32 bytes in standard Base64 (44 characters).
    std::string public_key;
    // The update loop: the first check after start, then the pause after
    // each check ends.
    std::chrono::milliseconds first_check = std::chrono::seconds(20);
    std::chrono::milliseconds check_every = std::chrono::hours(6);
    // The installer is held whole in memory to be hashed and written at
    // once; a larger one (announced or received) ends the check instead.
    std::uint64_t max_installer_bytes = 512ull << 20;
};

// The manifest's keys; a key that is missing or no JSON string reads "".
struct UpdateManifest {
    std::string version;
    std::string url;
    // Lower-cased on reading.
    std::string sha256;
    std::string sig;
    std::string notes;
};

// Reads the keys of a parsed manifest; a value that is no object gives "" for all.
UpdateManifest read_manifest(const Json& document);

// A verified installer saved on disk, waiting to be started.
struct ReadyUpdate {
    std::filesystem::path installer;
    // The manifest's version text, unchanged.
    std::string version;
};

enum class UpdateOutcome { ready, latest, error };

// "ready", "latest" or "error".
const char* outcome_word(UpdateOutcome outcome);

// The self-updater: the update check, the ready update and its installation.
// The program makes one; every check and install goes through it.
class Updater {
public:
    explicit Updater(UpdaterSettings settings);

    // Fetches the manifest; when it names a newer, correctly signed release,
    // downloads the installer, checks its digest, saves it and makes it the
    // ready update, telling the page through "update" events. Under
    // TWK_AUTOUPDATE a started installer ends the program. Checks run one at
    // a time: a second caller waits for the running check, then makes its
    // own (which answers "ready" at once when the first one succeeded).
    UpdateOutcome run_update_check(Shell& shell, const HttpClient& client);

    // The ready update's version, when there is one.
    std::optional<std::string> ready_update_version();

    // Starts the ready installer with "/S". The error is "No update is
    // ready." or the system's text; the ready update stays either way.
    Status install_update();

    // The manifest address of the next check, with its "?t=" stamp.
    std::string manifest_address() const;

    const UpdaterSettings& settings() const { return m_settings; }

private:
    UpdateOutcome check(Shell& shell, const HttpClient& client);

    const UpdaterSettings m_settings;
    std::mutex m_check_turn;
    Guarded<std::optional<ReadyUpdate>> m_ready;
};

// Sends an "update" event to the page; a failure to send is ignored.
void emit_update_event(Shell& shell, const Json& event);

// The update loop: a check `first_check` after the call, then again
// `check_every` after each check ends, for as long as the program runs.
void start_update_loop(const ShellHandle& shell, std::shared_ptr<HttpClient> client,
                       std::shared_ptr<Updater> updater);

} // namespace twk
