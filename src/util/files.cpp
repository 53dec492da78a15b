#include "util/files.hpp"

#include "util/decimal.hpp"
#include "util/unicode.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace twk {

namespace {

class FdCloser {
public:
    explicit FdCloser(int fd) : m_fd(fd) {}
    ~FdCloser() { ::close(m_fd); }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int m_fd;
};

// 0, or the errno that stopped the read.
int read_regular_file(const std::filesystem::path& path, std::size_t limit, std::string& content) {
    if (!usable_as_path(path.native())) {
        return EINVAL;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const FdCloser closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    if (S_ISDIR(st.st_mode)) {
        return EISDIR;
    }
    if (!S_ISREG(st.st_mode)) {
        return EINVAL;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > limit) {
        return EFBIG;
    }
    content.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        // The file may grow while it is read.
        if (static_cast<std::size_t>(n) > limit - content.size()) {
            return EFBIG;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

bool path_taken(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Temporary names: NAME.tmp-PID-N, the writer's process id and a number that
// sets the name apart from the other writes of that process. A named file
// rather than O_TMPFILE and linkat: it works on every file system and without
// /proc, and a leftover of a writer that died says whose it was.
constexpr std::string_view k_temporary_mark = ".tmp";
constexpr unsigned k_temporary_name_tries = 100;

std::string temporary_name(std::string_view name, pid_t pid, unsigned n) {
    std::string tmp(name);
    tmp += k_temporary_mark;
    tmp += "-" + std::to_string(pid) + "-" + std::to_string(n);
    return tmp;
}

// Whether `entry` is a temporary file of writes to `name`, and then the
// process id of its writer: 0 for the fixed NAME.tmp of earlier versions,
// whose writer is unknown.
std::optional<pid_t> temporary_writer(std::string_view entry, std::string_view name) {
    if (!entry.starts_with(name) || !entry.substr(name.size()).starts_with(k_temporary_mark)) {
        return std::nullopt;
    }
    entry.remove_prefix(name.size() + k_temporary_mark.size());
    if (entry.empty()) {
        return 0;
    }
    const auto dash = entry.find('-', 1);
    if (entry.front() != '-' || dash == std::string_view::npos ||
        !parse_digits<unsigned>(entry.substr(dash + 1))) {
        return std::nullopt;
    }
    const auto pid = parse_digits<pid_t>(entry.substr(1, dash - 1));
    if (!pid || *pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

// EPERM: the process is there, only owned by someone else.
bool process_alive(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// Removes the temporary files of `name` that writers which ended without
// finishing left in the folder.
void remove_leftovers(int dir, std::string_view name) {
    const int list_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) {
        return;
    }
    DIR* list = ::fdopendir(list_fd);
    if (list == nullptr) {
        ::close(list_fd);
        return;
    }
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(list)) {
        const auto writer = temporary_writer(entry->d_name, name);
        if (!writer || process_alive(*writer)) {
            continue;
        }
        struct stat st {};
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            now - st.st_mtime < k_temporary_leftover_age.count()) {
            continue;
        }
        // unlinkat without AT_REMOVEDIR refuses folders, which stay.
        ::unlinkat(dir, entry->d_name, 0);
    }
    ::closedir(list);
}

// The name of the file that `path` names in its folder; nothing when it
// names a folder or no file at all.
std::optional<std::string> file_name(const std::filesystem::path& path) {
    std::string name = path.filename().native();
    if (!usable_as_path(path.native()) || name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    return name;
}

// The folder a stored file is written in; opened for reading so that it can
// be synced and listed, or else (write and search permission only) just to
// reach it.
int open_folder(const std::filesystem::path& folder) {
    const char* name = folder.empty() ? "." : folder.c_str();
    const int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES) {
        return fd;
    }
    return ::open(name, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

Status write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return error(ErrorKind::disk, system_error_text(errno));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string system_error_text(int err) {
    return std::strerror(err);
}

bool usable_as_path(std::string_view text) {
    return text.find('\0') == std::string_view::npos;
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
    std::string content;
    if (const int err = read_regular_file(path, limit, content); err != 0) {
        return error(ErrorKind::disk, system_error_text(err));
    }
    return content;
}

StoredFile read_stored_file(const std::filesystem::path& path) {
    StoredFile file;
    const int err = read_regular_file(path, k_stored_file_limit, file.content);
    if (err == 0) {
        file.state = StoredState::read;
    } else {
        file.content.clear();
        file.state = err == ENOENT ? StoredState::missing : StoredState::unreadable;
    }
    return file;
}

Status move_aside(const std::filesystem::path& path) {
    const std::string base = path.native() + ".bad-" + std::to_string(std::time(nullptr));
    for (int n = 1; n <= 100; ++n) {
        const std::filesystem::path aside = n == 1 ? base : base + "-" + std::to_string(n);
        if (path_taken(aside)) {
            continue;
        }
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            return error(ErrorKind::disk, system_error_text(errno));
        }
        return {};
    }
    return error(ErrorKind::disk, system_error_text(EEXIST));
}

Status write_file_replacing(const std::filesystem::path& path, std::string_view content,
                            FileKind kind) {
    const auto found_name = file_name(path);
    if (!found_name) {
        return error(ErrorKind::disk, system_error_text(EINVAL));
    }
    const std::string& name = *found_name;
    // Every step goes through the folder's descriptor, so the temporary file,
    // its rename and the sync all stay in one folder even if its path changes.
    const int dir = open_folder(path.parent_path());
    if (dir < 0) {
        return error(ErrorKind::disk, system_error_text(errno));
    }
    const FdCloser dir_closer(dir);
    remove_leftovers(dir, name);

    // A name of this write's own: another copy's write, or a name that a link
    // was put at, is never opened (O_EXCL), and a name taken is passed over.
    std::string tmp;
    int fd = -1;
    for (unsigned n = 0; fd < 0; ++n) {
        if (n == k_temporary_name_tries) {
            return error(ErrorKind::disk, system_error_text(EEXIST));
        }
        tmp = temporary_name(name, ::getpid(), n);
        fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kind == FileKind::program ? 0755 : 0644);
        if (fd < 0 && errno != EEXIST) {
            return error(ErrorKind::disk, system_error_text(errno));
        }
    }
    Status written = write_all(fd, content);
    // A program must run whatever the umask took from its execute bits.
    if (written && kind == FileKind::program && ::fchmod(fd, 0755) != 0) {
        written = error(ErrorKind::disk, system_error_text(errno));
    }
    if (written && ::fsync(fd) != 0) {
        written = error(ErrorKind::disk, system_error_text(errno));
    }
    if (::close(fd) != 0 && written) {
        written = error(ErrorKind::disk, system_error_text(errno));
    }
    if (written && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        written = error(ErrorKind::disk, system_error_text(errno));
    }
    if (!written) {
        ::unlinkat(dir, tmp.c_str(), 0);
        return written;
    }
    // The rename itself reaches the disk with the folder. The new file is in
    // place whatever this answers, and some file systems cannot sync a folder.
    ::fsync(dir);
    return written;
}

void remove_temporary_leftovers(const std::filesystem::path& path) {
    const auto name = file_name(path);
    if (!name) {
        return;
    }
    const int dir = open_folder(path.parent_path());
    if (dir < 0) {
        return;
    }
    const FdCloser dir_closer(dir);
    remove_leftovers(dir, *name);
}

std::string to_valid_utf8_path(const std::filesystem::path& path) {
    return to_valid_utf8(path.native());
}

} // namespace twk
