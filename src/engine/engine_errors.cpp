#include "engine/engine_errors.hpp"

#include "util/unicode.hpp"

#include <array>
#include <vector>

namespace twk {

namespace {

struct ErrorGroup {
    std::vector<std::string_view> phrases;
    std::string_view message;
    bool passing = false;
};

// The first group with a phrase in the text decides, so the order is part of
// the meaning: a private video that also hit a rate limit is still private,
// and a country block also says "not available".
const std::array<ErrorGroup, 9> k_groups = {{
    {{"private video"}, "This video is private."},
    {{"confirm your age", "age-restricted", "inappropriate for some users"},
     "This video is age-restricted. YouTube only shows it to signed-in adults."},
    {{"not a bot", "429"},
     "YouTube is limiting your internet connection right now. Wait a few minutes (or restart "
     "your router) and try again.",
     true},
    {{"members-only", "join this channel"}, "This video is only for the channel's members."},
    {{"not available in your country", "blocked it in your country"},
     "This video is blocked in your country."},
    {{"premieres in", "live event will begin"}, "This video hasn't started yet."},
    {{"drm"}, "This video is copy-protected and can't be downloaded."},
    {{"unavailable", "has been removed", "no longer available", "terminated", "does not exist",
      "not available"},
     "This video is not available any more."},
    {{"getaddrinfo", "failed to resolve", "timed out", "unable to connect", "connection"},
     "Could not reach YouTube. Check your internet connection.",
     true},
}};

} // namespace

EngineComplaint read_complaint(std::string_view engine_error_text) {
    const std::string lower = to_lower_for_ascii_match(engine_error_text);
    for (const auto& group : k_groups) {
        for (std::string_view phrase : group.phrases) {
            if (lower.find(phrase) != std::string::npos) {
                return {std::string(group.message), group.passing, true};
            }
        }
    }
    return {k_engine_default_error, true, false};
}

} // namespace twk
