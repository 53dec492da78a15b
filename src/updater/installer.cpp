#include "updater/installer.hpp"

#include "util/files.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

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

Result<std::filesystem::path> save_installer(const std::filesystem::path& folder,
                                             std::string_view version, std::string_view bytes) {
    if (!is_file_name_safe_version(version)) {
        return error("the version cannot name a file");
    }
    const std::filesystem::path target = folder / installer_file_name(version);
    std::string temp = (folder / ".Tarnwick-setup-XXXXXX").string();
    // mkostemp creates a new file (O_EXCL): never one that a link points at.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return error(system_error_text(errno));
    }
    Status written = write_all(fd, bytes);
    if (written && ::fchmod(fd, 0700) != 0) {
        written = error(system_error_text(errno));
    }
    if (written && ::fsync(fd) != 0) {
        written = error(system_error_text(errno));
    }
    if (::close(fd) != 0 && written) {
        written = error(system_error_text(errno));
    }
    if (written && ::rename(temp.c_str(), target.c_str()) != 0) {
        written = error(system_error_text(errno));
    }
    if (!written) {
        ::unlink(temp.c_str());
        return std::move(written).take_error();
    }
    return target;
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
    if (rc != 0) {
        return error(os_error_text(rc));
    }
    return {};
}

} // namespace twk
