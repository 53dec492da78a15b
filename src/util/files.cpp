#include "util/files.hpp"

#include "util/unicode.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace twk {

std::string system_error_text(int err) {
    return std::strerror(err);
}

Result<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return error(system_error_text(errno));
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int err = errno;
            ::close(fd);
            return error(system_error_text(err));
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

namespace {

Status write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return error(system_error_text(errno));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace

Status write_file_replacing(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return error(system_error_text(errno));
    }
    Status written = write_all(fd, content);
    if (written && ::fsync(fd) != 0) {
        written = error(system_error_text(errno));
    }
    if (::close(fd) != 0 && written) {
        written = error(system_error_text(errno));
    }
    if (!written) {
        return written;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        return error(system_error_text(errno));
    }
    return {};
}

std::string to_valid_utf8_path(const std::filesystem::path& path) {
    return to_valid_utf8(path.native());
}

} // namespace twk
