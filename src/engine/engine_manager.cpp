/*
 * Makes sure an engine program is in place and tries to keep it fresh, reporting each step to the
 * shell as an event. Callers queue on the engine's lock, then one path is taken: a present engine
 * is asked to update itself, a missing one is downloaded. A download tries the two sources in
 * order and installs a body only when its digest matches the checksum file from the same source. A
 * day stamp in the shared settings, written after each success, spares unforced calls a second
 * update that day.
 */
#include "engine/engine_manager.hpp"

#include "engine/engine.hpp"
#include "engine/engine_runner.hpp"
#include "engine/event_log.hpp"
#include "engine/numeric.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/runtime.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <sodium.h>

namespace fs = std::filesystem;

namespace twk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* k_asset_name = "yt-dlp_linux";
constexpr const char* k_sums_name = "SHA2-256SUMS";
constexpr auto k_fetch_timeout = std::chrono::seconds(900);
constexpr auto k_progress_every = std::chrono::milliseconds(200);
// A smaller body, such as a short error page sent with status 200, is refused before it is hashed.
constexpr std::uint64_t k_min_engine_bytes = 1'000'000;
// The engine is a few tens of MB; a larger announcement or body is refused
// rather than held in memory.
constexpr std::uint64_t k_max_engine_bytes = 512ull << 20;
constexpr std::size_t k_max_sums_bytes = 1 << 20;
// The literal is split because a hex escape takes every hex digit that follows: unsplit, the E
// would be read as part of the number.
constexpr std::string_view k_elf_magic = "\x7f"
                                         "ELF";

Json engine_event(const char* state) {
    Json event = Json::object();
    event["type"] = "engine";
    event["state"] = state;
    return event;
}

// Takes Json rather than a number, so the starting 0 stays an integer while later percentages are
// doubles.
Json progress_event(Json pct) {
    Json event = engine_event("downloading");
    event["pct"] = std::move(pct);
    return event;
}

// Gives lower-case hex, the form digest_for returns, so the two can be compared as plain strings.
// Empty only when libsodium can't be initialised.
std::optional<std::string> hex_digest(const std::string& bytes) {
    if (sodium_init() < 0) {
        return std::nullopt;
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex);
}

} // namespace

// The digest that a checksum file gives for `name`, lower-case hex; the file
// holds lines "HEX  NAME" (or "HEX *NAME" for binary mode).
std::optional<std::string> digest_for(std::string_view sums, std::string_view name) {
    // Each turn cuts one line off the front. A last line without a newline leaves the rest empty,
    // which ends the loop.
    while (!sums.empty()) {
        const auto newline = sums.find('\n');
        std::string_view line = sums.substr(0, newline);
        sums = newline == std::string_view::npos ? std::string_view{} : sums.substr(newline + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const auto blank = line.find(' ');
        // A SHA-256 digest is 64 hex digits, so the first blank must be at index 64. A line
        // without a blank gives npos and is skipped too.
        if (blank != 64) {
            continue;
        }
        std::string_view file = line.substr(blank + 1);
        if (file.starts_with(" ") || file.starts_with("*")) {
            file.remove_prefix(1);
        }
        if (file != name) {
            continue;
        }
        std::string hex;
        for (char c : line.substr(0, 64)) {
            if (c >= 'A' && c <= 'F') {
                c = static_cast<char>(c - 'A' + 'a');
            }
            // A bad digit on the line that names the file ends the search: no later line for the
            // same name is tried.
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
                return std::nullopt;
            }
            hex += c;
        }
        return hex;
    }
    return std::nullopt;
}

namespace {

// Empty when the request fails, when the body is too large or when the list has no usable line for
// the engine; fetch_from gives up on the source in each case.
std::optional<std::string> fetch_sums(const HttpClient& client, const std::string& base,
                                      ReceivePace pace) {
    HttpRequest request;
    request.url = base + "/" + k_sums_name;
    request.user_agent = k_user_agent;
    request.timeout = k_fetch_timeout;
    request.min_pace = pace;
    std::string body;
    request.on_response = [](long status, std::optional<std::uint64_t>) {
        return status >= 200 && status <= 299;
    };
    request.on_body = [&](std::string_view chunk) {
        // Tested before the append, so the text held never exceeds the limit.
        if (body.size() + chunk.size() > k_max_sums_bytes) {
            return false;
        }
        body.append(chunk);
        return true;
    };
    auto response = http_perform(client, request);
    if (!response || response->status < 200 || response->status > 299) {
        return std::nullopt;
    }
    return digest_for(body, k_asset_name);
}

// Two copies of the program that fetch the engine at once each write a file
// of their own, so neither can put the other's half-written one in place.
bool write_engine_file(const std::string& bytes) {
    return write_file_replacing(engine_exe_path(), bytes, FileKind::program).ok();
}

// One source: its checksum file, then the engine itself, checked and put in
// place. Progress events go out while the body arrives.
bool fetch_from(Shell& shell, const HttpClient& client, const std::string& base, ReceivePace pace) {
    // Asked first, so a source without a usable checksum costs no engine download.
    const auto expected = fetch_sums(client, base, pace);
    if (!expected) {
        return false;
    }

    HttpRequest request;
    request.url = base + "/" + k_asset_name;
    request.user_agent = k_user_agent;
    request.timeout = k_fetch_timeout;
    request.min_pace = pace;
    // Stays empty when the server gives no length. Then no percentage is sent and the length
    // comparison is skipped, but the size limits and the digest still apply.
    std::optional<std::uint64_t> announced;
    std::string body;
    auto last_progress = Clock::now();
    request.on_response = [&](long status, std::optional<std::uint64_t> length) {
        if (status < 200 || status > 299 || (length && *length > k_max_engine_bytes)) {
            return false;
        }
        announced = length;
        if (announced) {
            // Reached only after the length has passed the limit, so a server's claim can't
            // reserve more than 512 MiB.
            body.reserve(static_cast<std::size_t>(*announced));
        }
        last_progress = Clock::now();
        return true;
    };
    request.on_body = [&](std::string_view chunk) {
        if (body.size() + chunk.size() > k_max_engine_bytes) {
            return false;
        }
        body.append(chunk);
        const auto now = Clock::now();
        // The test for zero guards the division below. With 60,000,000 bytes announced and
        // 15,000,000 received, the event carries 25.0.
        if (announced && *announced > 0 && now - last_progress > k_progress_every) {
            last_progress = now;
            const double pct =
                static_cast<double>(body.size()) * 100.0 / static_cast<double>(*announced);
            emit_and_log(shell, progress_event(pct));
        }
        return true;
    };
    auto response = http_perform(client, request);
    if (!response || response->status < 200 || response->status > 299) {
        return false;
    }
    // The cheap tests come first, so a truncated or foreign body is turned away without hashing
    // it.
    if (body.size() < k_min_engine_bytes || (announced && body.size() != *announced) ||
        !body.starts_with(k_elf_magic)) {
        return false;
    }
    const auto digest = hex_digest(body);
    if (!digest || *digest != *expected) {
        return false;
    }
    return write_engine_file(body);
}

// A failed update is not reported and leaves the stamp alone, so the next unforced call tries
// again, even on the same day.
void self_update(const AppState& state, const CancelFlag& cancel) {
    auto run = run_engine(*state.engine, {"-U"}, cancel);
    if (run && run->status == 0) {
        mark_engine_checked(state.settings);
    }
}

// The caller must hold the engine's lock: the presence test, the update and the download count on
// no other call changing the engine meanwhile.
Status ensure_engine_locked(Shell& shell, const AppState& state, bool force,
                            const CancelFlag& cancel) {
    // A copy that died while writing the engine left its temporary file, and
    // a present engine is never written again. A folder of a few names is
    // listed in microseconds, so every check looks: a leftover becomes
    // removable only k_temporary_leftover_age after its last write.
    remove_temporary_leftovers(engine_exe_path());
    if (engine_present()) {
        // A forced call ignores the stamp and announces the update; the daily one runs without an
        // event of its own until "ready".
        if (force) {
            emit_and_log(shell, engine_event("updating"));
            self_update(state, cancel);
        } else {
            const std::string today = today_string();
            const bool stamped =
                state.settings->with([&](Settings& s) { return s.engine_checked == today; });
            if (!stamped) {
                self_update(state, cancel);
            }
        }
        // A caller that gave up during the update is gone: nothing to tell.
        if (is_cancelled(cancel)) {
            return cancelled_error();
        }
        emit_and_log(shell, engine_event("ready"));
        return {};
    }

    emit_and_log(shell, progress_event(0));
    const EngineSources& sources = state.engine->sources();
    for (const std::string& base : {sources.primary, sources.mirror}) {
        if (fetch_from(shell, *state.client, base, state.engine->fetch_pace())) {
            // A fresh download counts as today's check, so no self-update follows until the day
            // changes.
            mark_engine_checked(state.settings);
            emit_and_log(shell, engine_event("ready"));
            return {};
        }
    }
    emit_and_log(shell, engine_event("error"));
    return error(ErrorKind::engine, k_engine_fetch_failed);
}

} // namespace

Status ensure_engine(Shell& shell, const AppState& state, bool force, const CancelFlag& cancel) {
    FifoLock& lock = state.engine->lock();
    // A caller that gives up while waiting never got the lock, so it leaves without unlocking.
    if (!lock.lock(cancel)) {
        return cancelled_error();
    }
    Status result = ensure_engine_locked(shell, state, force, cancel);
    lock.unlock();
    return result;
}

// A day is its number, not a date: 172799 seconds give "1" and 172800 give "2". Rounding down
// keeps days before zero apart, so -1 gives "-1" and not "0".
std::string day_string(double corrected_secs) {
    return std::to_string(saturating_i64(std::floor(corrected_secs / 86400.0)));
}

std::string today_string() {
    return day_string(corrected_now_secs());
}

void mark_engine_checked(const SharedSettings& settings) {
    settings->with([](Settings& s) {
        s.engine_checked = today_string();
        // Written within the same call that sets the stamp, so the file gets the settings as just
        // changed.
        write_settings_file(s);
        return 0;
    });
}

void spawn_engine_check(const ShellHandle& shell, const AppState& state) {
    // The task holds its own copies of the handle and the state, since it may run after this call
    // has returned. The status is dropped; the events tell the shell the outcome.
    spawn([shell, state] { (void)ensure_engine(*shell, state, false); });
}

} // namespace twk
