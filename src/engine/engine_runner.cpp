#include "engine/engine_runner.hpp"

#include "engine/child_process.hpp"
#include "util/paths.hpp"

#include <atomic>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace twk {

namespace {

std::atomic<std::chrono::milliseconds::rep> g_deadline_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(k_engine_deadline).count()};

} // namespace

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
    return ::stat(engine_exe_path().c_str(), &st) == 0;
}

Result<EngineOutput> run_engine(const std::vector<std::string>& args, const CancelFlag& cancel) {
    const std::chrono::milliseconds deadline{g_deadline_ms.load(std::memory_order_relaxed)};
    ChildRun run = run_child(engine_exe_path(), args, deadline, cancel);
    switch (run.end) {
    case ChildEnd::exited:
        return EngineOutput{std::move(run.out), std::move(run.err),
                            static_cast<std::uint32_t>(run.status)};
    case ChildEnd::deadline:
        return error(k_engine_too_slow);
    case ChildEnd::cancelled:
        return error(k_abandoned);
    case ChildEnd::start_failed:
    case ChildEnd::too_much_output:
        break;
    }
    return error(k_engine_start_failed);
}

void set_engine_deadline_for_tests(std::chrono::milliseconds deadline) {
    g_deadline_ms.store(deadline.count(), std::memory_order_relaxed);
}

} // namespace twk
