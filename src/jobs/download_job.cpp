#include "jobs/download_job.hpp"

#include "engine/engine.hpp"
#include "engine/engine_manager.hpp"
#include "engine/event_log.hpp"
#include "engine/link.hpp"
#include "engine/video_lookup.hpp"
#include "fetch/download_errors.hpp"
#include "fetch/stream_download.hpp"
#include "history/history.hpp"
#include "jobs/download_step.hpp"
#include "mux/joiner.hpp"
#include "util/clock.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"
#include "util/try.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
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

std::mutex g_name_mutex;

Json job_event(std::uint64_t id, const char* state) {
    Json event = Json::object();
    event["type"] = "job";
    event["id"] = id;
    event["state"] = state;
    return event;
}

// The probe's only use is the server's clock, which any answer carries;
// its failure is no failure.
void probe_connectivity(const HttpClient& client, const std::string& url) {
    HttpRequest request;
    request.url = url;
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

// Runs the joiner on a worker of its own and waits for it.
Status join_on_worker(mux::MuxRequest request) {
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

// The save folder and the connection count as the job's start found them;
// later changes of the settings do not reach the job.
struct JobPlace {
    std::filesystem::path folder;
    std::uint64_t connections = 1;
};

Result<JobPlace> make_place(const Job& job) {
    JobPlace place;
    job.settings->with([&](const Settings& s) {
        place.folder = s.folder;
        place.connections = s.connections;
    });
    // A folder text holding a zero character names no folder: the system
    // would see only the part before it.
    if (!usable_as_path(place.folder.native())) {
        return disk_error_from_errno(EINVAL);
    }
    std::error_code ec;
    std::filesystem::create_directories(place.folder, ec);
    if (ec) {
        return disk_error_from_errno(ec.value());
    }
    return place;
}

// The cached look-up while it is young enough, else a fresh one.
Result<VideoInfo> video_info(const Job& job) {
    if (auto cached = job.engine->cache().fresh(job.video)) {
        return std::move(*cached);
    }
    return until_cancelled<VideoInfo>(
        [&](const CancelFlag& cancel) { return look_up_video(*job.engine, job.video, cancel); },
        job.cancel);
}

Result<Quality> choose_quality(const VideoInfo& info, std::uint32_t p) {
    auto quality = pick_quality(info.qualities, p);
    if (!quality) {
        return error("No downloadable quality was found.");
    }
    return std::move(*quality);
}

std::vector<StreamDownload> stream_records(const std::filesystem::path& folder,
                                           std::uint64_t job_id, const Quality& quality) {
    std::vector<StreamDownload> records;
    records.push_back(make_video_stream(folder, job_id, quality.video));
    if (quality.audio) {
        records.push_back(make_audio_stream(folder, job_id, *quality.audio));
    }
    return records;
}

std::vector<std::filesystem::path> temp_paths(const std::vector<StreamDownload>& records,
                                              const std::filesystem::path& out_path) {
    std::vector<std::filesystem::path> paths;
    for (const auto& record : records) {
        paths.push_back(record.temp_path());
    }
    paths.push_back(out_path);
    return paths;
}

// A job's stream records (video first), the joiner's output, the temporary
// files that go with them and the byte counters, from the download on.
struct JobStreams {
    JobStreams(const std::filesystem::path& folder, std::uint64_t job_id, const Quality& quality)
        : records(stream_records(folder, job_id, quality)),
          out_path(job_temp_path(folder, job_id, ".out")),
          temp_files(temp_paths(records, out_path)) {
        std::uint64_t expected = 0;
        for (const auto& record : records) {
            expected += record.format().size;
        }
        counters.expected = expected;
    }

    std::vector<StreamDownload> records;
    std::filesystem::path out_path;
    TempFiles temp_files;
    ByteCounters counters;
};

Json first_downloading_event(const Job& job, const VideoInfo& info, const std::string& title,
                             const std::string& label, std::uint64_t total) {
    Json event = job_event(job.id, "downloading");
    event["title"] = title;
    event["channel"] = info.channel;
    event["quality"] = label;
    event["duration"] = finite_or_null(info.duration);
    event["total"] = total;
    event["got"] = 0;
    return event;
}

Status download_streams(const Job& job, JobStreams& streams, std::uint64_t connections) {
    DownloadStepInputs step;
    step.shell = job.shell;
    step.engine = job.engine.get();
    step.job_id = job.id;
    step.video_id = job.video;
    step.p = job.p;
    step.client = job.client.get();
    step.streams = &streams.records;
    step.connections = connections;
    step.counters = &streams.counters;
    step.cancel = job.cancel;
    return download_all_streams(step);
}

// The file that becomes the download: the joiner's output, or the video
// stream itself when its format already carries the sound.
Result<std::filesystem::path> join(const Job& job, const Quality& quality,
                                   const JobStreams& streams) {
    const std::filesystem::path& video = streams.records.front().temp_path();
    if (quality.video.format_id == k_unjoined_format) {
        return video;
    }
    mux::MuxRequest request;
    request.video_path = video;
    request.is_webm = quality.video.is_webm;
    request.fps = quality.fps;
    if (streams.records.size() > 1) {
        request.audio_path = streams.records[1].temp_path();
    }
    request.out_path = streams.out_path;
    // The joiner looks at the flag itself and gives up when it rises.
    Status joined = until_cancelled<void>(
        [&](const CancelFlag& cancel) {
            request.cancel = cancel;
            return join_on_worker(std::move(request));
        },
        job.cancel);
    if (!joined && joined.error_kind() != ErrorKind::cancelled) {
        // The joiner's own texts are shown as they are; only a download's
        // disk errors become the save-folder sentence.
        return error(ErrorKind::other, joined.error());
    }
    TWK_CHECK(std::move(joined));
    return streams.out_path;
}

Result<std::uint64_t> size_on_disk(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return disk_error_from_errno(errno);
    }
    return static_cast<std::uint64_t>(info.st_size);
}

} // namespace

std::string default_probe_url() {
    return site_origin() + "/generate_204";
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
            return disk_error_from_errno(err);
        }
        return to_valid_utf8_path(candidate);
    }
    return disk_error("too many files with this name");
}

Result<JobResult> download_video(const Job& job) {
    const auto started = std::chrono::steady_clock::now();
    emit_and_log(*job.shell, job_event(job.id, "reading"));
    probe_connectivity(*job.client, job.probe_url);
    TWK_CHECK(ensure_engine(*job.shell, AppState{job.client, job.settings, job.engine, {}}, false));
    TWK_TRY(const JobPlace place, make_place(job));
    TWK_TRY(const VideoInfo info, video_info(job));
    TWK_TRY(const Quality quality, choose_quality(info, job.p));
    const std::string label = quality_label(quality);
    const std::string title = !info.title.empty() ? info.title : job.title;

    JobStreams streams(place.folder, job.id, quality);
    emit_and_log(*job.shell, first_downloading_event(job, info, title, label,
                                                     streams.counters.expected.load()));
    TWK_CHECK(download_streams(job, streams, place.connections));
    emit_and_log(*job.shell, job_event(job.id, "joining"));
    TWK_TRY(const std::filesystem::path source, join(job, quality, streams));
    if (is_cancelled(job.cancel)) {
        return cancelled_error();
    }

    TWK_TRY(const std::uint64_t size, size_on_disk(source));
    const std::string base_name = download_base_name(title, label);
    TWK_TRY(std::string file, move_to_free_name(source, place.folder, base_name));
    history_add(job.video, title, info.channel, label, file, size);
    return JobResult{
        std::move(file), label, size,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
}

} // namespace twk
