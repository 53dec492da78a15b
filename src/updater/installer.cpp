/*
 * Stores an installer under its final name only once it is complete, and starts it as a detached
 * process. InstallerFile owns a descriptor and a temporary path: create() opens them, write()
 * appends while updating digest and size, and keep() closes the file and renames it. Whatever was
 * not kept is removed by the destructor. save_installer runs that sequence for bytes already in
 * memory.
 */
#include "updater/installer.hpp"

#include "util/files.hpp"
#include "util/try.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace twk {

std::string installer_file_name(std::string_view version) {
    return "Tarnwick-setup-" + std::string(version);
}

bool is_file_name_safe_version(std::string_view version) {
    return version.find('/') == std::string_view::npos &&
           version.find('\0') == std::string_view::npos;
}

namespace {

std::string os_error_text(int err) {
    return system_error_text(err) + " (os error " + std::to_string(err) + ")";
}

} // namespace

InstallerFile::InstallerFile(std::filesystem::path folder, std::string temp, int fd)
    : m_folder(std::move(folder)), m_temp(std::move(temp)), m_fd(fd) {}

InstallerFile::~InstallerFile() {
    discard();
}

// Can be called repeatedly: -1 and the empty path mark what has already been released. keep()
// relies on these marks to hand the file over.
void InstallerFile::discard() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_temp.empty()) {
        ::unlink(m_temp.c_str());
        m_temp.clear();
    }
}

Result<std::unique_ptr<InstallerFile>> InstallerFile::create(const std::filesystem::path& folder) {
    // Placed in the target folder because rename() cannot move a file across file systems.
    // mkostemp overwrites the X characters in place, so temp then holds the real name.
    std::string temp = (folder / ".Tarnwick-setup-XXXXXX").string();
    // mkostemp creates a new file (O_EXCL, mode 0600): never one that a link
    // points at, and none that another user can read while it grows.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return error(ErrorKind::disk, system_error_text(errno));
    }
    return std::unique_ptr<InstallerFile>(new InstallerFile(folder, std::move(temp), fd));
}

Status InstallerFile::write(std::string_view bytes) {
    if (m_fd < 0) {
        return error(ErrorKind::disk, "the installer file is closed");
    }
    TWK_CHECK(write_all(m_fd, bytes));
    // Digest and size advance only after write_all has succeeded, so they do not count a failed
    // piece.
    m_digest.update(bytes);
    m_size += bytes.size();
    return {};
}

std::string InstallerFile::sha256_hex() {
    return m_digest.hex();
}

Result<std::filesystem::path> InstallerFile::keep(std::string_view version) {
    if (!is_file_name_safe_version(version)) {
        return error("the version cannot name a file");
    }
    if (m_fd < 0) {
        return error(ErrorKind::disk, "the installer file is closed");
    }
    const std::filesystem::path target = m_folder / installer_file_name(version);
    Status done;
    // Mode and flush come before the rename, so the final name appears only on a file that is
    // executable and on disk.
    if (::fchmod(m_fd, 0700) != 0 || ::fsync(m_fd) != 0) {
        done = error(ErrorKind::disk, system_error_text(errno));
    }
    // The member is cleared before close() is called, so discard() cannot close the same number
    // again after it may have been reused.
    const int fd = std::exchange(m_fd, -1);
    // An earlier error is kept; a failed close is reported only when nothing failed before it.
    if (::close(fd) != 0 && done) {
        done = error(ErrorKind::disk, system_error_text(errno));
    }
    if (done && ::rename(m_temp.c_str(), target.c_str()) != 0) {
        done = error(ErrorKind::disk, system_error_text(errno));
    }
    if (!done) {
        discard();
        return std::move(done).take_error();
    }
    // The temporary name is gone after the rename; clearing it leaves the destructor nothing to
    // unlink.
    m_temp.clear();
    return target;
}

Result<std::filesystem::path> save_installer(const std::filesystem::path& folder,
                                             std::string_view version, std::string_view bytes) {
    // keep() checks this too, but testing here avoids creating and writing a file that could not
    // be named.
    if (!is_file_name_safe_version(version)) {
        return error("the version cannot name a file");
    }
    TWK_TRY(auto file, InstallerFile::create(folder));
    TWK_CHECK(file->write(bytes));
    return file->keep(version);
}

Status start_installer(const std::filesystem::path& installer) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Pipes and sockets of this program (another child's output pipe, say)
    // must not stay open for as long as the installer runs.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    // Ignored signals and the signal mask survive exec, so both are reset; otherwise the installer
    // would inherit this program's choices.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string program = installer.string();
    std::string silent = "/S";
    char* argv[] = {program.data(), silent.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) {
        return error(os_error_text(rc));
    }
    return {};
}

} // namespace twk
