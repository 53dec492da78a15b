#include "jobs/download_job.hpp"

#include "engine/engine_manager.hpp"
#include "engine/event_log.hpp"
#include "engine/link.hpp"
#include "engine/video_lookup.hpp"
#include "fetch/stream_download.hpp"
#include "history/history.hpp"
#include "jobs/download_step.hpp"
#include "mux/joiner.hpp"
#include "util/clock.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace twk {

namespace {

constexpr auto k_probe_timeout = std::chrono::milliseconds(8000);
constexpr double k_fps_shown_above = 45.0;
constexpr int k_most_names = 999;
constexpr const char* k_unjoined_format = "18";

std::mutex g_probe_url_mutex;
std::string g_probe_url;

std::string probe_url() {
    std::lock_guard lock(g_probe_url_mutex);
    return g_probe_url.empty() ? site_origin() + "/generate_204" : g_probe_url;
}

std::mutex g_name_mutex;

Json job_event(std::uint64_t id, const char* state) {
    Json event = Json::object();
    event["type"] = "job";
    event["id"] = id;
    event["state"] = state;
    return event;
}

std::string disk_error(int err) {
    return "disk: " + system_error_text(err);
}

// The probe's only use is the server's clock, which any answer carries;
// its failure is no failure.
void probe_connectivity(const HttpClient& client) {
    HttpRequest request;
    request.url = probe_url();
    request.user_agent = k_browser_user_agent;
    request.timeout = k_probe_timeout;
    request.headers_only = true;
    if (auto answer = http_perform(client, request)) {
        update_clock_offset(answer->headers);
    }
}

// Renames without ever replacing: a name taken between the look and the
// rename (by another program) is refused, not overwritten.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // File systems without the flag: a hard link fails on an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return errno;
    }
    ::unlink(from.c_str());
    return 0;
}

// Runs the joiner on the blocking pool and waits for it.
Status join_on_blocking_pool(mux::MuxRequest request) {
    auto promise = std::make_shared<std::promise<Status>>();
    auto done = promise->get_future();
    spawn([promise, request = std::move(request)]() mutable {
        try {
            promise->set_value(mux::join_streams(std::move(request)));
        } catch (const std::exception& e) {
            promise->set_value(error(std::string("The joining step stopped: ") + e.what()));
        } catch (...) {
            promise->set_value(error("The joining step stopped unexpectedly."));
        }
    });
    return done.get();
}

} // namespace

void set_probe_url_for_tests(std::string url) {
    std::lock_guard lock(g_probe_url_mutex);
    g_probe_url = std::move(url);
}

std::string quality_label(const Quality& quality) {
    std::string label = std::to_string(quality.p) + "p";
    if (quality.fps > k_fps_shown_above) {
        // nearbyint rounds halfway values to the even neighbour.
        label += fmt::format("{:.0f}", std::nearbyint(quality.fps));
    }
    return label;
}

TempFiles::~TempFiles() {
    remove_temp_files(m_paths);
}

void remove_temp_files(const std::vector<std::filesystem::path>& paths) {
    for (const auto& path : paths) {
        ::unlink(path.c_str());
    }
}

Result<std::string> move_to_free_name(const std::filesystem::path& source,
                                      const std::filesystem::path& folder,
                                      const std::string& base_name) {
    std::lock_guard lock(g_name_mutex);
    for (int n = 1; n <= k_most_names; ++n) {
        const std::string name =
            n == 1 ? base_name + ".mp4" : base_name + " (" + std::to_string(n) + ").mp4";
        const auto candidate = folder / name;
        struct stat info {};
        // lstat: a dangling link still holds its name.
        if (::lstat(candidate.c_str(), &info) == 0) {
            continue;
        }
        if (const int err = rename_no_replace(source, candidate); err != 0) {
            return error(disk_error(err));
        }
        return to_valid_utf8_path(candidate);
    }
    return error("disk: too many files with this name");
}

Result<JobResult> download_video(const Job& job) {
    const auto started = std::chrono::steady_clock::now();
    emit_and_log(*job.shell, job_event(job.id, "reading"));

    probe_connectivity(*job.client);

    if (Status engine = ensure_engine(*job.shell, AppState{job.client, job.settings}, false);
        !engine) {
        return std::move(engine).take_error();
    }

    const auto [folder_text, connections] = job.settings->with(
        [](const Settings& s) { return std::make_pair(s.folder, s.connections); });
    const std::filesystem::path folder = folder_text;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return error(disk_error(ec.value()));
    }

    std::optional<VideoInfo> info = LookupCache::instance().fresh(job.video);
    if (!info) {
        auto looked_up = until_cancelled<VideoInfo>(
            [&](const CancelFlag& cancel) { return look_up_video(job.video, cancel); }, job.cancel);
        if (!looked_up) {
            return std::move(looked_up).take_error();
        }
        info = std::move(*looked_up);
    }

    const auto quality = pick_quality(info->qualities, job.p);
    if (!quality) {
        return error("No downloadable quality was found.");
    }
    const std::string label = quality_label(*quality);
    const std::string title = !info->title.empty() ? info->title : job.title;

    std::vector<StreamDownload> streams;
    streams.push_back(make_video_stream(folder, job.id, quality->video));
    if (quality->audio) {
        streams.push_back(make_audio_stream(folder, job.id, *quality->audio));
    }
    const auto out_path = job_temp_path(folder, job.id, ".out");
    std::vector<std::filesystem::path> temp_paths;
    for (const auto& stream : streams) {
        temp_paths.push_back(stream.temp_path());
    }
    temp_paths.push_back(out_path);
    const TempFiles temp_files(std::move(temp_paths));

    ByteCounters counters;
    std::uint64_t expected = 0;
    for (const auto& stream : streams) {
        expected += stream.format().size;
    }
    counters.expected = expected;

    Json first = job_event(job.id, "downloading");
    first["title"] = title;
    first["channel"] = info->channel;
    first["quality"] = label;
    first["duration"] = finite_or_null(info->duration);
    first["total"] = expected;
    first["got"] = 0;
    emit_and_log(*job.shell, first);

    DownloadStepInputs step;
    step.shell = job.shell;
    step.job_id = job.id;
    step.video_id = job.video;
    step.p = job.p;
    step.client = job.client.get();
    step.streams = &streams;
    step.connections = connections;
    step.counters = &counters;
    step.cancel = job.cancel;
    if (Status downloaded = download_all_streams(step); !downloaded) {
        return std::move(downloaded).take_error();
    }

    emit_and_log(*job.shell, job_event(job.id, "joining"));

    std::filesystem::path source = streams.front().temp_path();
    if (quality->video.format_id != k_unjoined_format) {
        mux::MuxRequest request;
        request.video_path = streams.front().temp_path();
        request.is_webm = quality->video.is_webm;
        request.fps = quality->fps;
        if (streams.size() > 1) {
            request.audio_path = streams[1].temp_path();
        }
        request.out_path = out_path;
        request.cancel = job.cancel;
        if (Status joined = join_on_blocking_pool(std::move(request)); !joined) {
            return std::move(joined).take_error();
        }
        source = out_path;
    }

    if (is_cancelled(job.cancel)) {
        return error("cancelled");
    }

    struct stat source_info {};
    if (::stat(source.c_str(), &source_info) != 0) {
        return error(disk_error(errno));
    }
    const auto size = static_cast<std::uint64_t>(source_info.st_size);

    const std::string base_name = sanitize_file_name(title) + " [" + label + "]";
    auto final_path = move_to_free_name(source, folder, base_name);
    if (!final_path) {
        return std::move(final_path).take_error();
    }

    history_add(job.video, title, info->channel, label, *final_path, size);

    JobResult result;
    result.file = std::move(*final_path);
    result.quality = label;
    result.size = size;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

} // namespace twk
