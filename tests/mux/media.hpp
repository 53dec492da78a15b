#pragma once

// Real tools around the joiner's tests: the ffmpeg-made fixtures, ffprobe
// and a full decode.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace twk::mux::test {

// The folder of the fixtures; made here when the CTest fixture has not run.
std::filesystem::path media_dir();

struct CommandResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

CommandResult run_command(const std::vector<std::string>& args);

struct StreamInfo {
    std::string codec;
    long frames = 0; // decoded frames
    std::optional<double> start;
    std::optional<double> duration; // the stream's, else the container's
    std::vector<long> packet_sizes; // in decode order
};

// Every stream of a file as ffprobe sees it; empty when ffprobe fails.
std::vector<StreamInfo> probe_streams(const std::filesystem::path& path);

// The error output of a full decode ("" when it decodes cleanly).
std::string decode_errors(const std::filesystem::path& path);

} // namespace twk::mux::test
