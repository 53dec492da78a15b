// settings.json and history.json: what could not be read is never lost, and
// no file in their place can hang, flood or redirect the program.

#include "history/history.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/settings.hpp"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace twk {
namespace {

namespace fs = std::filesystem;

struct Store {
    const char* file;
    // Whether the store reads as it does with no file at all.
    std::function<bool()> reads_as_missing;
    // Whether content is what the store's reader takes.
    std::function<bool(const std::string&)> valid;
    // Operations that write the file, each checked on its own.
    std::vector<std::pair<const char*, std::function<void()>>> writes;
};

const std::vector<Store>& stores() {
    static const std::vector<Store> all = {
        {"settings.json",
         [] { return read_settings_file().quality == 1080; },
         [](const std::string& text) { return parse_settings(text).has_value(); },
         {{"save",
           [] {
               Settings s = default_settings();
               s.quality = 480;
               write_settings_file(s);
           }}}},
        {"history.json",
         [] { return history_load().empty(); },
         [](const std::string& text) { return parse_history(text).has_value(); },
         {{"add", [] { history_add("aaaaaaaaaaa", "T", "C", "720p", "/v/a.mp4", 1); }},
          {"remove", [] { history_remove("/v/none.mp4"); }},
          {"clear", [] { history_clear(); }}}},
    };
    return all;
}

// The paths beside `file` in its folder whose names are its own followed by
// `mark`.
std::vector<fs::path> marked_beside(const fs::path& file, const std::string& mark) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        if (entry.path().filename().string().starts_with(file.filename().string() + mark)) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// The names beside `file` that hold a file moved aside.
std::vector<fs::path> kept_aside(const fs::path& file) {
    return marked_beside(file, ".bad-");
}

struct BadFile {
    const char* name;
    // Puts the file in place; returns what the kept copy must hold.
    std::function<void(const fs::path&)> arrange;
    std::function<bool(const fs::path&)> is_original;
};

bool holds(const fs::path& path, const std::string& text) {
    return fs::is_regular_file(path) && test::read_text(path) == text;
}

std::vector<BadFile> bad_files() {
    const std::string bom = "\xEF\xBB\xBF[]";
    const std::string syntax = "[{\"file\":\"/v/a.mp4\"},";
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    std::vector<BadFile> cases = {
        {"byte-order mark", [=](const fs::path& p) { test::write_text(p, bom); },
         [=](const fs::path& p) { return holds(p, bom); }},
        {"syntax error", [=](const fs::path& p) { test::write_text(p, syntax); },
         [=](const fs::path& p) { return holds(p, syntax); }},
        {"nesting deeper than 127", [=](const fs::path& p) { test::write_text(p, deep); },
         [=](const fs::path& p) { return holds(p, deep); }},
        {"larger than 64 MiB",
         [](const fs::path& p) {
             test::write_text(p, "[]");
             fs::resize_file(p, (std::uintmax_t{64} << 20) + 1);
         },
         [](const fs::path& p) { return fs::file_size(p) == (std::uintmax_t{64} << 20) + 1; }},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         [](const fs::path& p) { return fs::is_symlink(p) && fs::read_symlink(p) == "/dev/zero"; }},
    };
    // Permissions do not stop root from reading.
    if (::geteuid() != 0) {
        cases.push_back(
            {"no read permission",
             [](const fs::path& p) {
                 test::write_text(p, "[]");
                 fs::permissions(p, fs::perms::none);
             },
             [](const fs::path& p) { return fs::status(p).permissions() == fs::perms::none; }});
    }
    return cases;
}

TEST(StoredFiles, AFileThatCannotBeReadIsMovedAsideOnceBeforeTheFirstWrite) {
    for (const auto& store : stores()) {
        for (const auto& [operation, write] : store.writes) {
            for (const auto& bad : bad_files()) {
                SCOPED_TRACE(std::string(store.file) + ", " + operation + ", " + bad.name);
                test::TempDir dir;
                test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
                const fs::path file = dir / "Tarnwick" / store.file;
                fs::create_directories(file.parent_path());
                bad.arrange(file);

                EXPECT_TRUE(store.reads_as_missing());
                write();
                const auto aside = kept_aside(file);
                ASSERT_EQ(aside.size(), 1u);
                EXPECT_TRUE(bad.is_original(aside[0]));
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
                EXPECT_TRUE(store.valid(test::read_text(file)));

                write();
                EXPECT_EQ(kept_aside(file).size(), 1u) << "a readable file is replaced as usual";
            }
        }
    }
}

TEST(StoredFiles, AMissingOrValidFileIsReplacedWithoutACopy) {
    for (const auto& store : stores()) {
        const auto& [operation, write] = store.writes.front();
        SCOPED_TRACE(store.file);
        test::TempDir dir;
        test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
        const fs::path file = dir / "Tarnwick" / store.file;
        write();
        write();
        EXPECT_TRUE(fs::exists(file));
        EXPECT_TRUE(kept_aside(file).empty());
    }
}

// Calls `check` for every write of every store, each time in a config
// folder of its own where the store's file is `file`.
void for_each_write(const std::function<void(const Store&, const std::function<void()>&,
                                             const fs::path& file)>& check) {
    for (const auto& store : stores()) {
        for (const auto& [operation, write] : store.writes) {
            SCOPED_TRACE(std::string(store.file) + ", " + operation);
            test::TempDir dir;
            test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
            check(store, write, dir / "Tarnwick" / store.file);
        }
    }
}

// The names beside `file` that are temporary files of its writes.
std::vector<fs::path> temporary_files(const fs::path& file) {
    return marked_beside(file, ".tmp");
}

fs::path temporary_name(const fs::path& file, pid_t pid, int n) {
    return file.string() + ".tmp-" + std::to_string(pid) + "-" + std::to_string(n);
}

TEST(StoredFiles, ALinkAtATemporaryNameIsNeverWrittenThrough) {
    for_each_write(
        [](const Store& store, const std::function<void()>& write, const fs::path& file) {
            const fs::path victim = file.parent_path().parent_path() / "victim";
            test::write_text(victim, "precious");
            fs::create_directories(file.parent_path());
            // The fixed name of earlier versions, and the first names this
            // process would write through.
            fs::create_symlink(victim, file.string() + ".tmp");
            for (int n = 0; n < 5; ++n) {
                fs::create_symlink(victim, temporary_name(file, ::getpid(), n));
            }

            write();
            EXPECT_EQ(test::read_text(victim), "precious");
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
            EXPECT_TRUE(store.valid(test::read_text(file)));
            EXPECT_EQ(temporary_files(file).size(), 6u) << "only the links";
        });
}

TEST(StoredFiles, ALeftoverTemporaryFileIsNeverReadAsTheStoredFile) {
    for (const auto& store : stores()) {
        SCOPED_TRACE(store.file);
        test::TempDir dir;
        test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
        const fs::path file = dir / "Tarnwick" / store.file;
        // Whole files that another copy did not get to rename, and one it
        // did not finish.
        test::write_text(temporary_name(file, test::gone_process_id(), 0), "{\"quality\": 480}");
        test::write_text(temporary_name(file, test::gone_process_id(), 1),
                         "[{\"file\":\"/v/a.mp4\"}]");
        test::write_text(file.string() + ".tmp", "[{");
        EXPECT_TRUE(store.reads_as_missing());
        EXPECT_FALSE(fs::exists(file));

        store.writes.front().second();
        EXPECT_TRUE(store.valid(test::read_text(file)));
        store.writes.front().second();
        EXPECT_TRUE(kept_aside(file).empty()) << "a leftover is never taken for the file";
    }
}

TEST(StoredFiles, TheLeftoversOfACopyThatDiedAreRemovedByTheNextWrite) {
    for_each_write([](const Store& store, const std::function<void()>& write,
                      const fs::path& file) {
        const pid_t gone = test::gone_process_id();
        test::IdleChild live;
        ASSERT_GT(live.pid(), 0);
        const std::vector<fs::path> leftovers = {
            temporary_name(file, gone, 0), temporary_name(file, gone, 1), file.string() + ".tmp"};
        const fs::path live_temporary = temporary_name(file, live.pid(), 0);
        for (const auto& path : leftovers) {
            test::write_text(path, "[");
            test::set_age(path, k_temporary_leftover_age + std::chrono::seconds(60));
        }
        test::write_text(live_temporary, "[");
        test::set_age(live_temporary, k_temporary_leftover_age + std::chrono::seconds(60));

        write();
        EXPECT_TRUE(store.valid(test::read_text(file)));
        EXPECT_EQ(temporary_files(file), std::vector<fs::path>{live_temporary})
            << "a live copy's file stays";
        EXPECT_EQ(test::read_text(live_temporary), "[");
        EXPECT_TRUE(kept_aside(file).empty());
    });
}

// Runs `write` in a child process that can write no file past its first
// byte, as on a full disk, with SIGXFSZ ignored so that the write fails
// with EFBIG partway instead of ending the process. Whether the child ended
// of itself.
bool write_failing_partway(const std::function<void()>& write) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit one_byte{1, 1};
        if (::setrlimit(RLIMIT_FSIZE, &one_byte) != 0) {
            ::_exit(2);
        }
        write();
        ::_exit(0);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TEST(StoredFiles, AWriteThatFailsPartwayLeavesTheOldFileWhole) {
    for_each_write(
        [](const Store& store, const std::function<void()>& write, const fs::path& file) {
            store.writes.front().second();
            const std::string old = test::read_text(file);
            ASSERT_GT(old.size(), 1u);

            ASSERT_TRUE(write_failing_partway(write));
            EXPECT_EQ(test::read_text(file), old);
            EXPECT_TRUE(temporary_files(file).empty());
            EXPECT_TRUE(kept_aside(file).empty());
        });
}

} // namespace
} // namespace twk
