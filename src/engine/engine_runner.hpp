#pragma once

#include "util/cancel.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace twk {

inline constexpr const char* k_engine_start_failed =
    "The download engine could not start. Open Settings and press \u201cRepair\u201d.";
inline constexpr const char* k_engine_too_slow =
    "YouTube is taking too long to answer. Check your internet connection.";

class Engine;

// One finished engine run: its output, whole and undecoded, and exit code.
struct EngineOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::uint32_t status = 0;
};

// The engine folder under the per-user program data ($XDG_DATA_HOME, else
// ~/.local/share, else the data folder) joined with Tarnwick/engine, and the
// file "yt-dlp" in it. Creates the folder (errors ignored).
std::filesystem::path engine_exe_path();

// Whether the file system gives metadata for the engine path.
bool engine_present();

// Runs the engine with `args` (each one argument, never through a shell),
// stdin from /dev/null, both pipes drained while it runs, for at most the
// engine's deadline. A non-zero exit is an EngineOutput; the errors are
// k_engine_start_failed and k_engine_too_slow (kind engine), or the
// cancelled error when `cancel` is raised. The process group is killed
// whenever the run does not end by itself.
Result<EngineOutput> run_engine(const Engine& engine, const std::vector<std::string>& args,
                                const CancelFlag& cancel = {});

} // namespace twk
