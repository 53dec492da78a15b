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

int usage() {
    std::fputs(k_usage, stderr);
    return 2;
}

std::optional<double> parse_fps(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

} // namespace

int main(int argc, char** argv) {
    twk::mux::MuxRequest request;
    bool have_video = false;
    bool have_out = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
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
                return usage();
            }
            request.fps = *fps;
        } else {
            return usage();
        }
    }
    if (!have_video || !have_out) {
        return usage();
    }

    const twk::Status result = twk::mux::join_streams(std::move(request));
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
