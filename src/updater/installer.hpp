#pragma once

#include "updater/release_signature.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace twk {

// "Tarnwick-setup-" and the release's version text.
std::string installer_file_name(std::string_view version);

// Whether a version text can become part of a file name: no "/" and no
// zero byte, which would leave the folder or cut the name short.
bool is_file_name_safe_version(std::string_view version);

// An installer on its way in. Its bytes go straight to a new file of a
// private name (mode 0600) in the folder while their SHA-256 digest is
// taken, so memory stays flat whatever the installer's size. Only keep()
// gives the file its name; a file that is not kept is removed.
class InstallerFile {
public:
    static Result<std::unique_ptr<InstallerFile>> create(const std::filesystem::path& folder);
    ~InstallerFile();
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;

    Status write(std::string_view bytes);
    std::uint64_t size() const { return m_size; }

    // The digest of everything written, 64 lower-case hexadecimal
    // characters; nothing may be written afterwards.
    std::string sha256_hex();

    // Makes the file executable (mode 0700), flushes it to disk and renames
    // it over "Tarnwick-setup-VERSION" in its folder, so the name never holds
    // a half-written file and a link placed there is replaced rather than
    // followed. Gives the installer's path.
    Result<std::filesystem::path> keep(std::string_view version);

private:
    InstallerFile(std::filesystem::path folder, std::string temp, int fd);
    void discard();

    std::filesystem::path m_folder;
    std::string m_temp;
    int m_fd = -1;
    std::uint64_t m_size = 0;
    Sha256 m_digest;
};

// Saves `bytes` as the installer of `version` in `folder`, as InstallerFile
// does. Gives the installer's path.
Result<std::filesystem::path> save_installer(const std::filesystem::path& folder,
                                             std::string_view version, std::string_view bytes);

// Starts `installer` with the one argument "/S" in a session of its own, so
// it outlives this program and its process group, with the standard streams
// of this program and no other open files. Not waited for. The error is the
// system's text for the failure, with its code.
Status start_installer(const std::filesystem::path& installer);

} // namespace twk
