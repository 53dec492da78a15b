#pragma once

#include "engine/video_info.hpp"
#include "platform/shell.hpp"
#include "util/cancel.hpp"
#include "util/http.hpp"
#include "util/result.hpp"
#include "util/settings.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace twk {

class Engine;

// One download job, owned by its task until it ends.
struct Job {
    std::uint64_t id = 0;
    std::string video;
    std::string title;
    std::uint32_t p = 0;
    CancelFlag cancel;
    ShellHandle shell;
    std::shared_ptr<HttpClient> client;
    SharedSettings settings;
    std::shared_ptr<Engine> engine;
    // Where the connectivity probe goes; only the answer's date is used.
    std::string probe_url;
};

struct JobResult {
    std::string file;
    std::string quality;
    std::uint64_t size = 0;
    double seconds = 0.0;
};

// The product's connectivity probe.
std::string default_probe_url();

// "1080p", or "1080p60" when the frame rate is above 45 (rounded half to even).
std::string quality_label(const Quality& quality);

// The job's temporary files, deleted when the list goes, however the job ends.
class TempFiles {
public:
    explicit TempFiles(std::vector<std::filesystem::path> paths) : m_paths(std::move(paths)) {}
    ~TempFiles();
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;

private:
    std::vector<std::filesystem::path> m_paths;
};

// Deletes each path; every error is ignored.
void remove_temp_files(const std::vector<std::filesystem::path>& paths);

// Renames `source` to the first free name of "BASE.mp4", "BASE (2).mp4" …
// "BASE (999).mp4" in `folder`, never replacing anything; the final path.
// The error is the kind disk.
Result<std::string> move_to_free_name(const std::filesystem::path& source,
                                      const std::filesystem::path& folder,
                                      const std::string& base_name);

// The body of one job from "reading" to the file in the save folder and its
// history entry. The error's kind tells the job runner how to end the job.
Result<JobResult> download_video(const Job& job);

} // namespace twk
