#include "util/files.hpp"

#include "util/unicode.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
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

Status write_file_replacing(const std::filesystem::path& path, std::string_view content) {
    if (!usable_as_path(path.native())) {
        return error(ErrorKind::disk, system_error_text(EINVAL));
    }
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    // Whatever stands at the temporary name (a link placed there to make the
    // write go elsewhere, a file left by a failed write) goes first; O_EXCL
    // then refuses anything put back in between, links included.
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return error(ErrorKind::disk, system_error_text(errno));
    }
    Status written = write_all(fd, content);
    if (written && ::fsync(fd) != 0) {
        written = error(ErrorKind::disk, system_error_text(errno));
    }
    if (::close(fd) != 0 && written) {
        written = error(ErrorKind::disk, system_error_text(errno));
    }
    if (written && ::rename(tmp.c_str(), path.c_str()) != 0) {
        written = error(ErrorKind::disk, system_error_text(errno));
    }
    if (!written) {
        ::unlink(tmp.c_str());
    }
    return written;
}

std::string to_valid_utf8_path(const std::filesystem::path& path) {
    return to_valid_utf8(path.native());
}

} // namespace twk
