/*
 * Works out the program's folders from environment variables, trying a fixed order of fallbacks
 * for each. config_base is the root both for the data folder and for the lookup of the user's
 * videos folder, so XDG_CONFIG_HOME moves the two together. Nothing is cached: each call reads the
 * environment afresh. Only data_dir and private_temp_dir create folders.
 */
#include "util/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace twk {

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

namespace {

// The XDG rules treat an empty variable as unset.
std::optional<std::string> xdg_var(const char* name) {
    auto value = env_var(name);
    if (value && value->empty()) {
        return std::nullopt;
    }
    return value;
}

fs::path config_base() {
    if (auto xdg = xdg_var("XDG_CONFIG_HOME")) {
        return *xdg;
    }
    if (auto home = xdg_var("HOME")) {
        return fs::path(*home) / ".config";
    }
    return ".";
}

// Reads XDG_VIDEOS_DIR from user-dirs.dirs, whose values are shell-quoted
// paths that may start with $HOME.
std::optional<fs::path> xdg_videos_dir() {
    std::ifstream in(config_base() / "user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_VIDEOS_DIR=";
    while (std::getline(in, line)) {
        // The key must start the line, so a commented-out or indented entry is passed over. The
        // first match decides: a bad value there ends the search with nothing.
        if (line.rfind(key, 0) != 0) {
            continue;
        }
        std::string value = line.substr(key.size());
        // A lone quote is both front and back; without the length check, size() - 2 below would
        // wrap round.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
            return std::nullopt;
        }
        value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) {
            auto home = xdg_var("HOME");
            if (!home) {
                return std::nullopt;
            }
            // 5 is the length of "$HOME": with HOME=/home/u, "$HOME/Clips" becomes "/home/u" +
            // "/Clips".
            value = *home + value.substr(5);
        } else if (value.empty() || value.front() != '/') {
            return std::nullopt;
        }
        return fs::path(value);
    }
    return std::nullopt;
}

} // namespace

fs::path data_dir() {
    fs::path dir = config_base() / k_product_name;
    std::error_code ec;
    // The error_code form keeps a file system failure from being thrown at the caller.
    fs::create_directories(dir, ec);
    return dir;
}

fs::path default_save_folder() {
    if (auto videos = xdg_videos_dir()) {
        return *videos / k_product_name;
    }
    fs::path home;
    if (auto h = xdg_var("HOME")) {
        home = *h;
    }
    return home / "Videos" / k_product_name;
}

std::optional<fs::path> local_data_base() {
    if (auto xdg = xdg_var("XDG_DATA_HOME")) {
        return fs::path(*xdg);
    }
    if (auto home = xdg_var("HOME")) {
        return fs::path(*home) / ".local" / "share";
    }
    return std::nullopt;
}

fs::path private_temp_dir() {
    fs::path base = "/tmp";
    if (auto runtime = xdg_var("XDG_RUNTIME_DIR")) {
        base = *runtime;
    } else if (auto tmp = xdg_var("TMPDIR")) {
        base = *tmp;
    }
    fs::path dir = base / ("tarnwick-" + std::to_string(::getuid()));
    ::mkdir(dir.c_str(), 0700);
    // In a shared /tmp another user could have made the name first; only a
    // real folder of ours with no access for others is taken.
    struct stat st {};
    // lstat does not follow a symbolic link, so a link under this name fails S_ISDIR even when it
    // leads to a folder of ours.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
        if ((st.st_mode & 0077) != 0) {
            ::chmod(dir.c_str(), 0700);
        }
        return dir;
    }
    // mkdtemp writes the chosen name over the X's in place, so the pattern must be a writable
    // string and afterwards holds the real path.
    std::string pattern = (base / "tarnwick-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
        return pattern;
    }
    return dir;
}

} // namespace twk
