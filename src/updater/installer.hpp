#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace twk {

// "Tarnwick-setup-" and the release's version text.
std::string installer_file_name(std::string_view version);

// Whether a version text can become part of a file name: no "/" and no
// zero byte, which would leave the folder or cut the name short.
bool is_file_name_safe_version(std::string_view version);

// Writes the installer into `folder` as one new executable file (mode 0700)
// under a private name, then renames it over "Tarnwick-setup-VERSION", so
// the name never holds a half-written file and a link placed there is
// replaced rather than followed. Gives the installer's path.
Result<std::filesystem::path> save_installer(const std::filesystem::path& folder,
                                             std::string_view version, std::string_view bytes);

// Starts `installer` with the one argument "/S" in a session of its own, so
// it outlives this program and its process group, with the standard streams
// of this program and no other open files. Not waited for. The error is the
// system's text for the failure, with its code.
Status start_installer(const std::filesystem::path& installer);

} // namespace twk
