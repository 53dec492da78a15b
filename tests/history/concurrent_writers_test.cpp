// Several copies of the program share one data folder: whatever they write at
// the same moment, a reader sees a whole settings.json and history.json.

#include "history/history.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/settings.hpp"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the writers this
// process's environment, including the XDG_CONFIG_HOME that the test sets.
extern char** environ;

namespace twk {
namespace {

namespace fs = std::filesystem;

// Gives the new process's id, or -1 when it could not be started. The caller has to collect it
// with waitpid, which also gives its exit status.
pid_t start_writer(unsigned rounds, int writer) {
    std::string rounds_text = std::to_string(rounds);
    std::string writer_text = std::to_string(writer);
    // posix_spawn takes pointers to non-const char, although it does not change the strings. The
    // list must end with a null pointer.
    char* argv[] = {const_cast<char*>(TWK_STORED_FILE_WRITER), rounds_text.data(),
                    writer_text.data(), nullptr};
    pid_t pid = -1;
    return ::posix_spawn(&pid, TWK_STORED_FILE_WRITER, nullptr, nullptr, argv, environ) == 0 ? pid
                                                                                             : -1;
}

// What a read of a stored file found, as the program's reader takes it.
enum class Seen { whole, missing, empty, invalid, unreadable };

// The read's state is settled before its content is looked at. An empty file is counted apart from
// an invalid one, so a failure tells a truncated file from a half-written one.
Seen look(const fs::path& file, bool (*valid)(const std::string&)) {
    const StoredFile read = read_stored_file(file);
    if (read.state == StoredState::missing) {
        return Seen::missing;
    }
    if (read.state == StoredState::unreadable) {
        return Seen::unreadable;
    }
    if (read.content.empty()) {
        return Seen::empty;
    }
    return valid(read.content) ? Seen::whole : Seen::invalid;
}

bool valid_settings(const std::string& text) {
    return parse_settings(text).has_value();
}

bool valid_history(const std::string& text) {
    return parse_history(text).has_value();
}

TEST(ConcurrentWriters, ReadersOnlyEverSeeWholeFilesAndNothingIsMovedAside) {
    test::TempDir dir;
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    const fs::path folder = dir / "Tarnwick";
    const fs::path settings = folder / "settings.json";
    const fs::path history = folder / "history.json";
    // Both files must exist before the readers start; otherwise a read ahead of the first writer's
    // rename would count as missing.
    write_settings_file(default_settings());
    history_save({});

    constexpr int k_writers = 4;
    constexpr unsigned k_rounds = 300;
    constexpr int k_readers = 3;
    std::vector<pid_t> writers;
    for (int i = 0; i < k_writers; ++i) {
        const pid_t pid = start_writer(k_rounds, i);
        ASSERT_GT(pid, 0);
        writers.push_back(pid);
    }

    // Readers on threads of their own, so that they read while the writers
    // write, not only between the checks of who has ended.
    std::atomic<bool> writing = true;
    // One map for each reader, found by its index, so no two threads touch the same map and no
    // lock is needed. They are summed after the joins.
    std::vector<std::map<Seen, int>> settings_seen_by(k_readers);
    std::vector<std::map<Seen, int>> history_seen_by(k_readers);
    std::vector<std::thread> readers;
    for (int i = 0; i < k_readers; ++i) {
        // The index is copied because the loop changes it while the thread runs; the rest is
        // captured by reference and outlives the joins below.
        readers.emplace_back([&, i] {
            while (writing) {
                ++settings_seen_by[i][look(settings, valid_settings)];
                ++history_seen_by[i][look(history, valid_history)];
            }
        });
    }
    // waitpid blocks until that writer ends, so the flag falls once all four are done and the
    // readers cover the whole time of writing.
    for (const pid_t pid : writers) {
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        // The helper exits with 2 on bad arguments. WEXITSTATUS means something just when
        // WIFEXITED holds, hence the order.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    writing = false;
    for (auto& reader : readers) {
        reader.join();
    }
    std::map<Seen, int> settings_seen;
    std::map<Seen, int> history_seen;
    for (int i = 0; i < k_readers; ++i) {
        for (const auto& [what, count] : settings_seen_by[i]) {
            settings_seen[what] += count;
        }
        for (const auto& [what, count] : history_seen_by[i]) {
            history_seen[what] += count;
        }
    }

    // Without a minimum of whole reads, the zero counts below would also hold for readers that
    // hardly ran.
    EXPECT_GT(settings_seen[Seen::whole], 100) << "the reads overlapped the writes";
    for (const auto& [what, seen] :
         {std::pair{"settings.json", &settings_seen}, std::pair{"history.json", &history_seen}}) {
        SCOPED_TRACE(what);
        // Indexing a map adds a zero for a state that was not seen, so an absent key passes as 0.
        EXPECT_EQ((*seen)[Seen::missing], 0);
        EXPECT_EQ((*seen)[Seen::empty], 0);
        EXPECT_EQ((*seen)[Seen::invalid], 0);
        EXPECT_EQ((*seen)[Seen::unreadable], 0);
    }
    EXPECT_EQ(look(settings, valid_settings), Seen::whole);
    EXPECT_EQ(look(history, valid_history), Seen::whole);

    // Nothing moved aside, and no temporary file left behind.
    EXPECT_EQ(test::names_in(folder), (std::vector<std::string>{"history.json", "settings.json"}));
}

} // namespace
} // namespace twk
