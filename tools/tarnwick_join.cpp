// Command-line front end to the joiner, for benchmarks and conformance checks.
#include "mux/joiner.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr const char* k_usage =
    "usage: tarnwick-join --video PATH [--audio PATH] [--webm] [--fps NUMBER] --out PATH\n";

// A frame rate: a finite number above 0, since it sets a frame's duration.
std::optional<double> parse_fps(const std::string& text) {
    // strtod stops at the first character it can't use, so the end must be the end of the text:
    // "30000/1001" stops after five characters and is refused. It also accepts "inf" and "nan",
    // and turns "1e999" into infinity, hence the finite check.
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0) {
        return std::nullopt;
    }
    return value;
}

// The request that the arguments make; nothing when they are not a usage.
std::optional<twk::mux::MuxRequest> parse_arguments(int argc, char** argv) {
    twk::mux::MuxRequest request;
    bool have_video = false;
    bool have_out = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An option that needs a value but stands last matches no branch and falls through to the
        // refusal. Otherwise the next argument is taken as the value whatever it looks like, and a
        // repeated option keeps its last value.
        const bool has_value = i + 1 < argc;
        if (arg == "--webm") {
            request.is_webm = true;
        } else if (arg == "--video" && has_value) {
            request.video_path = argv[++i];
            have_video = true;
        } else if (arg == "--audio" && has_value) {
            request.audio_path = argv[++i];
        } else if (arg == "--out" && has_value) {
            request.out_path = argv[++i];
            have_out = true;
        } else if (arg == "--fps" && has_value) {
            const auto fps = parse_fps(argv[++i]);
            if (!fps) {
                return std::nullopt;
            }
            request.fps = *fps;
        } else {
            return std::nullopt;
        }
    }
    // Sound and frame rate are optional; without them the request keeps the defaults of
    // MuxRequest.
    if (!have_video || !have_out) {
        return std::nullopt;
    }
    return request;
}

} // namespace

// Exits with 2 when the arguments are no usage, 1 when joining fails and 0 on success, so scripts
// can tell the cases apart.
int main(int argc, char** argv) {
    auto request = parse_arguments(argc, argv);
    if (!request) {
        std::fputs(k_usage, stderr);
        return 2;
    }
    const twk::Status result = twk::mux::join_streams(std::move(*request));
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
