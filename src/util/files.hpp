#pragma once

#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

namespace twk {

// The most bytes settings.json or history.json may hold: a larger file is
// unreadable, so a file linked to a device or grown by another program
// never takes the program's memory.
inline constexpr std::size_t k_stored_file_limit = std::size_t{64} << 20;

// The deepest nesting the stored JSON files may hold, the outermost value
// included.
inline constexpr std::size_t k_stored_json_depth = 127;

// Reads a whole regular file of at most `limit` bytes. It is opened without
// blocking, so a FIFO or a device in its place never hangs the reader; such
// a file is refused. The error is the system's text.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t limit = std::numeric_limits<std::size_t>::max());

enum class StoredState { missing, read, unreadable };

// A stored file (settings.json, history.json) as read_file gives it with
// k_stored_file_limit: missing when there is no such file, unreadable when
// there is one that could not be read.
struct StoredFile {
    StoredState state = StoredState::missing;
    std::string content;
};
StoredFile read_stored_file(const std::filesystem::path& path);

// Moves a stored file that could not be read or understood out of the way
// of the next write, as NAME.bad-<unix time>, so that the user can get it
// back. A write must not go ahead when this fails.
Status move_aside(const std::filesystem::path& path);

// Writes `content` to a temporary file of this write's own beside `path`
// (NAME.tmp-PID-N), syncs it and renames it over `path`, then syncs the
// folder. A reader of `path` sees the whole old file or the whole new one,
// whatever other processes write there at the same moment; the last rename
// wins. The temporary file is always created afresh, never through a link
// placed at its name. On failure the old file stays and the temporary file
// goes. A program is written executable (0755) whatever the umask. Each
// write also removes the temporary files of `path` that writers which died
// left behind (see k_temporary_leftover_age).
enum class FileKind { data, program };
Status write_file_replacing(const std::filesystem::path& path, std::string_view content,
                            FileKind kind = FileKind::data);

// Removes the temporary files of `path` that writers which died left behind,
// as each write of it does: for a file written seldom, whose leftovers would
// otherwise wait for the next write.
void remove_temporary_leftovers(const std::filesystem::path& path);

// A temporary file of a stored file is removed as a leftover when the process
// its name carries is gone and it has not changed for this long. A process id
// names a process of this system only: a data folder shared over the network,
// or with programs in another process namespace, may hold a file that a
// writer elsewhere is still writing, and no write takes this long.
inline constexpr std::chrono::seconds k_temporary_leftover_age{3600};

// A path text holding a zero byte names no file: the system would read it
// only up to that byte, which names some other file.
bool usable_as_path(std::string_view text);

// A path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string to_valid_utf8_path(const std::filesystem::path& path);

// Writes all of `content` to `fd`, going on after interrupted writes; the
// error is the system's text, of the disk kind.
Status write_all(int fd, std::string_view content);

// The system's text for an errno value.
std::string system_error_text(int err);

} // namespace twk
