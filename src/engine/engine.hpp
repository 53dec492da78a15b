#pragma once

#include "engine/fifo_lock.hpp"
#include "engine/lookup_cache.hpp"
#include "util/http.hpp"

#include <chrono>
#include <string>
#include <utility>

namespace twk {

// How long one engine run may take.
inline constexpr std::chrono::seconds k_engine_deadline{90};

// How fast the engine's fetch must arrive: a source that drips would hold
// the engine lock, and every look-up and job behind it, for the whole
// fetch time-out.
inline constexpr ReceivePace k_engine_fetch_pace{1024, std::chrono::seconds(60)};

// Where a missing engine is fetched from: base addresses (no trailing slash)
// under which "yt-dlp_linux" and its "SHA2-256SUMS" live, asked in this order.
struct EngineSources {
    std::string primary;
    std::string mirror;
};

// The yt-dlp project's release download and the maker's mirror.
inline constexpr const char* k_engine_release =
    "https://github.com/yt-dlp/yt-dlp/releases/latest/download";
inline constexpr const char* k_engine_mirror = "https://dl.tarnwick.app/twk/engine";

// What the program keeps of the engine from call to call: where it comes
// from, how fast its fetch must arrive and how long a run may take
// (start-up gives the product's values,
// tests their own; nothing in the environment changes them), the lock that
// lets one fetch or self-update run at a time, in the order asked, and the
// look-up cache. One per program, held by AppState.
class Engine {
public:
    Engine(EngineSources sources, std::chrono::milliseconds deadline,
           ReceivePace fetch_pace = k_engine_fetch_pace)
        : m_sources(std::move(sources)), m_deadline(deadline), m_fetch_pace(fetch_pace) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const EngineSources& sources() const { return m_sources; }
    std::chrono::milliseconds deadline() const { return m_deadline; }
    ReceivePace fetch_pace() const { return m_fetch_pace; }
    FifoLock& lock() { return m_lock; }
    LookupCache& cache() { return m_cache; }

private:
    const EngineSources m_sources;
    const std::chrono::milliseconds m_deadline;
    const ReceivePace m_fetch_pace;
    FifoLock m_lock;
    LookupCache m_cache;
};

} // namespace twk
