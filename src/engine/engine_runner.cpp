/*
 * Finds the engine binary in the per-user data folder, tells whether it is there, and turns one
 * child-process run of it into captured output or a user-facing error.
 */
#include "engine/engine_runner.hpp"

#include "engine/child_process.hpp"
#include "engine/engine.hpp"
#include "util/paths.hpp"

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace twk {

fs::path engine_exe_path() {
    const auto local = local_data_base();
    const fs::path base = local ? *local : data_dir();
    const fs::path folder = base / k_product_name / "engine";
    std::error_code ec;
    fs::create_directories(folder, ec);
    return folder / "yt-dlp";
}

bool engine_present() {
    struct stat st {};
    // stat follows symbolic links, so a dangling link counts as absent, while a file that cannot
    // be executed still counts as present.
    return ::stat(engine_exe_path().c_str(), &st) == 0;
}

Result<EngineOutput> run_engine(const Engine& engine, const std::vector<std::string>& args,
                                const CancelFlag& cancel) {
    ChildRun run = run_child(engine_exe_path(), args, engine.deadline(), cancel);
    switch (run.end) {
    case ChildEnd::exited:
        return EngineOutput{std::move(run.out), std::move(run.err),
                            static_cast<std::uint32_t>(run.status)};
    case ChildEnd::deadline:
        return error(ErrorKind::engine, k_engine_too_slow);
    case ChildEnd::cancelled:
        return cancelled_error();
    case ChildEnd::start_failed:
    // Shares the failed-start error; whatever output was captured until then is dropped.
    case ChildEnd::too_much_output:
        break;
    }
    return error(ErrorKind::engine, k_engine_start_failed);
}

} // namespace twk
