#include "jobs/temp_sweep.hpp"

#include "util/decimal.hpp"
#include "util/files.hpp"

#include <dirent.h>
#include <fstream>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace twk {

namespace {

// The process id in a name ".twk-PID-JOB...", when there is one.
std::optional<pid_t> temp_file_pid(std::string_view name) {
    name.remove_prefix(5);
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    return parse_digits<pid_t>(name.substr(0, dash));
}

// A second copy of the program must not delete the files of a first copy's
// running jobs: a file whose process is another live Tarnwick stays.
bool owned_by_other_live_copy(std::string_view name) {
    const auto pid = temp_file_pid(name);
    if (!pid || *pid <= 0 || *pid == ::getpid()) {
        return false;
    }
    std::ifstream comm("/proc/" + std::to_string(*pid) + "/comm");
    std::string command;
    std::getline(comm, command);
    return command.rfind("tarnwick", 0) == 0;
}

} // namespace

void sweep_temporary_files(const std::string& folder) {
    // Such a folder cannot be listed: the system would list another one.
    if (!usable_as_path(folder)) {
        return;
    }
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    const int dir_fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.rfind(".twk-", 0) != 0 || owned_by_other_live_copy(name)) {
            continue;
        }
        // unlinkat without AT_REMOVEDIR refuses folders, which stay.
        ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

} // namespace twk
