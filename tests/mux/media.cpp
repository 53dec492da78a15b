/*
 * Runs command-line tools as child processes and turns what they print into values that tests can
 * compare. Probing, decoding and the making of the fixtures share one runner, which hands back the
 * exit code and both output texts. The probe reads ffprobe's JSON into one record per stream and
 * then sorts the flat packet list into those records, so the streams have to be built first.
 */
#include "media.hpp"

#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace twk::mux::test {

namespace {

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<double> number_field(const nlohmann::json& object, const char* key) {
    // ffprobe writes times as JSON strings such as "1.500000"; a missing key or a value of another
    // type gives nullopt.
    if (!object.contains(key) || !object[key].is_string()) {
        return std::nullopt;
    }
    const std::string& value = object[key].get_ref<const std::string&>();
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    // strtod leaves end at the start when it finds no number, so "N/A" gives nullopt and not a
    // false 0.0.
    if (end == value.c_str()) {
        return std::nullopt;
    }
    return number;
}

} // namespace

std::filesystem::path media_dir() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!std::filesystem::exists(std::filesystem::path(TWK_MUX_MEDIA_DIR) / ".complete")) {
            run_command({"bash", TWK_MUX_MAKE_MEDIA, TWK_MUX_MEDIA_DIR});
        }
    });
    return TWK_MUX_MEDIA_DIR;
}

CommandResult run_command(const std::vector<std::string>& args) {
    // The output goes to files, not pipes, so a child that prints a lot cannot block on a full
    // pipe while waitpid waits for it. The folder must live until both files are read back.
    twk::test::TempDir dir;
    const std::string out_path = (dir / "out").string();
    const std::string err_path = (dir / "err").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    CommandResult result;
    pid_t pid = 0;
    // A bare name such as "bash" is looked up in PATH. When the spawn fails, exit_code keeps its
    // -1.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
        }
        // Death by a signal is reported as a shell does it: signal 11 gives 139.
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    return result;
}

std::vector<StreamInfo> probe_streams(const std::filesystem::path& path) {
    const CommandResult probe =
        run_command({TWK_FFPROBE, "-v", "error", "-count_frames", "-show_streams", "-show_format",
                     "-show_entries", "packet=stream_index,size", "-of", "json", path.string()});
    if (probe.exit_code != 0) {
        return {};
    }
    const auto json = nlohmann::json::parse(probe.out, nullptr, false);
    if (json.is_discarded() || !json.contains("streams")) {
        return {};
    }
    std::optional<double> container_duration;
    if (json.contains("format")) {
        container_duration = number_field(json["format"], "duration");
    }

    std::vector<StreamInfo> streams;
    for (const auto& stream : json["streams"]) {
        StreamInfo info;
        info.codec = stream.value("codec_name", "");
        info.frames = std::strtol(stream.value("nb_read_frames", "0").c_str(), nullptr, 10);
        info.start = number_field(stream, "start_time");
        info.duration = number_field(stream, "duration");
        if (!info.duration) {
            info.duration = container_duration;
        }
        streams.push_back(std::move(info));
    }
    if (json.contains("packets")) {
        for (const auto& packet : json["packets"]) {
            // The index picks the stream's place in the list; a packet without one gets -1 and is
            // skipped, as is one past the end.
            const auto index = packet.value("stream_index", -1);
            if (index >= 0 && static_cast<std::size_t>(index) < streams.size()) {
                streams[static_cast<std::size_t>(index)].packet_sizes.push_back(
                    std::strtol(packet.value("size", "0").c_str(), nullptr, 10));
            }
        }
    }
    return streams;
}

std::string decode_errors(const std::filesystem::path& path) {
    const CommandResult decode = run_command(
        {TWK_FFMPEG, "-nostdin", "-v", "error", "-i", path.string(), "-f", "null", "-"});
    // A failure that prints nothing must not pass for a clean decode, which is the empty string.
    if (decode.exit_code != 0 && decode.err.empty()) {
        return "ffmpeg exited with " + std::to_string(decode.exit_code);
    }
    return decode.err;
}

} // namespace twk::mux::test
