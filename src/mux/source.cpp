/*
 * Gives the stream readers and the joiner bytes at any position, from a file or from memory.
 * FileSource::open vets the path and records size, device and inode; reads then name their own
 * position, so no seek state is shared between them. A short count from read_at means the data
 * ended, and read_exact_at turns that into a damaged-stream error. Each FileSource owns its
 * descriptor, which moves hand over.
 */
#include "mux/source.hpp"

#include "util/try.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace twk::mux {

// An error from read_at passes through unchanged; only a short read becomes "incomplete".
Status ByteSource::read_exact_at(std::uint64_t pos, std::span<std::uint8_t> out) {
    TWK_TRY(const std::size_t got, read_at(pos, out));
    if (got != out.size()) {
        return damaged(k_incomplete);
    }
    return {};
}

Result<std::size_t> MemorySource::read_at(std::uint64_t pos, std::span<std::uint8_t> out) {
    // This test also keeps the subtraction below from wrapping. With 10 bytes held, 4 wanted at
    // position 8 give 2.
    if (pos >= m_data.size() || out.empty()) {
        return std::size_t{0};
    }
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), m_data.size() - pos));
    std::memcpy(out.data(), m_data.data() + pos, count);
    return count;
}

Result<FileSource> FileSource::open(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer; on a regular
    // file the flag changes nothing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return system_error(errno);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return system_error(err);
    }
    // The check is made on the open descriptor, so it concerns the very file that will be read,
    // even if the path is replaced meanwhile.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        // A folder gets the text its first read would have given.
        return S_ISDIR(info.st_mode) ? system_error(EISDIR)
                                     : error(ErrorKind::user, std::string(k_not_regular_file));
    }
    return FileSource(fd, static_cast<std::uint64_t>(info.st_size), info.st_dev, info.st_ino);
}

FileSource::FileSource(FileSource&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_size(other.m_size), m_device(other.m_device),
      m_inode(other.m_inode) {}

FileSource& FileSource::operator=(FileSource&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        // The source is left with -1, so its destructor does not close the descriptor now held
        // here.
        m_fd = std::exchange(other.m_fd, -1);
        m_size = other.m_size;
        m_device = other.m_device;
        m_inode = other.m_inode;
    }
    return *this;
}

FileSource::~FileSource() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// Inode numbers are unique only within one device, so both must match. A path that cannot be
// examined, such as an output not yet created, counts as different.
bool FileSource::is_same_file(const std::filesystem::path& path) const {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && info.st_dev == m_device && info.st_ino == m_inode;
}

Result<std::size_t> FileSource::read_at(std::uint64_t pos, std::span<std::uint8_t> out) {
    // Offsets come from the stream's own tables; one beyond what the system
    // can address is refused the way a failed seek would be.
    if (pos > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return error(ErrorKind::damaged, system_error_text(EINVAL));
    }
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t at = pos + done;
        if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            break;
        }
        // One call may return less than asked, so the loop goes on until the buffer is full or a
        // zero marks the end of the file.
        const ssize_t got =
            ::pread(m_fd, out.data() + done, out.size() - done, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return system_error(errno);
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

} // namespace twk::mux
