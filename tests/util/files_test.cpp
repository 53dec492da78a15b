#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

#include <algorithm>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace twk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string temporary_name(const std::string& name, pid_t pid, int n) {
    return name + ".tmp-" + std::to_string(pid) + "-" + std::to_string(n);
}

const auto k_old = k_temporary_leftover_age + 60s;

// Root reads any folder and may signal any process, so under root a write
// that must meet an ordinary user's limits runs in a child that has become
// one (nobody), in a folder that user owns.
constexpr uid_t k_nobody = 65534;

// A new folder `name` in `dir`, owned by the user that write_as_nobody
// writes as; empty when it could not be handed over.
fs::path nobodys_folder(const test::TempDir& dir, std::string_view name) {
    const fs::path folder = dir / name;
    fs::create_directories(folder);
    if (::geteuid() == 0) {
        fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
        if (::chown(folder.c_str(), k_nobody, k_nobody) != 0) {
            return {};
        }
    }
    return folder;
}

// Writes `content` to `file` in a child, as nobody under root. The child's
// exit code: 0 written, 1 the write failed, 2 it could not become nobody.
int write_as_nobody(const fs::path& file, std::string_view content) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(k_nobody) != 0 || ::setuid(k_nobody) != 0)) {
            ::_exit(2);
        }
        ::_exit(write_file_replacing(file, content).ok() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(WriteFileReplacing, ReplacesTheFileAndLeavesNoOtherName) {
    test::TempDir dir;
    const fs::path file = dir / "stored.json";
    ASSERT_TRUE(write_file_replacing(file, "one"));
    ASSERT_TRUE(write_file_replacing(file, "two"));
    EXPECT_EQ(test::read_text(file), "two");
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"stored.json"});
}

// The engine is a program: it must run however strict the user's umask is,
// while stored data keeps what the umask allows.
TEST(WriteFileReplacing, AProgramIsExecutableWhateverTheUmaskAndDataFollowsIt) {
    test::TempDir dir;
    const mode_t old_mask = ::umask(077);
    const bool program =
        write_file_replacing(dir / "engine", "#!/bin/sh\n", FileKind::program).ok();
    const bool data = write_file_replacing(dir / "stored.json", "{}").ok();
    ::umask(old_mask);
    ASSERT_TRUE(program);
    ASSERT_TRUE(data);
    EXPECT_EQ(fs::status(dir / "engine").permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::status(dir / "stored.json").permissions(), static_cast<fs::perms>(0600));
    EXPECT_EQ(test::names_in(dir.path()), (std::vector<std::string>{"engine", "stored.json"}));
}

TEST(WriteFileReplacing, NamesAlreadyTakenArePassedOverAndLeftAlone) {
    test::TempDir dir;
    const fs::path file = dir / "stored.json";
    const fs::path victim = dir / "victim";
    test::write_text(victim, "precious");
    for (int n = 0; n < 3; ++n) {
        test::write_text(dir / temporary_name("stored.json", ::getpid(), n), "theirs");
    }
    fs::create_symlink(victim, dir / temporary_name("stored.json", ::getpid(), 3));
    fs::create_symlink(dir / "nowhere", dir / temporary_name("stored.json", ::getpid(), 4));

    ASSERT_TRUE(write_file_replacing(file, "mine"));
    EXPECT_EQ(test::read_text(file), "mine");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(test::read_text(victim), "precious");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(test::read_text(dir / temporary_name("stored.json", ::getpid(), n)), "theirs");
    }
}

TEST(WriteFileReplacing, TheLeftoversOfAWriterThatIsGoneAreRemovedByTheNextWrite) {
    test::TempDir dir;
    const fs::path file = dir / "stored.json";
    const pid_t gone = test::gone_process_id();
    const std::vector<std::string> leftovers = {
        temporary_name("stored.json", gone, 0),
        temporary_name("stored.json", gone, 17),
        // The fixed name that earlier versions wrote through.
        "stored.json.tmp",
    };
    for (const auto& name : leftovers) {
        test::write_text(dir / name, "{\"half\":");
        test::set_age(dir / name, k_old);
    }
    fs::create_symlink(dir / "nowhere", dir / temporary_name("stored.json", gone, 1));
    test::set_age(dir / temporary_name("stored.json", gone, 1), k_old);
    // Not temporary files of this stored file, or not files: they stay.
    const std::vector<std::string> others = {
        temporary_name("other.json", gone, 0),
        temporary_name("stored.jso", gone, 0),
        "stored.json.tmp-x-0",
        "stored.json.tmp-" + std::to_string(gone),
        "stored.json.tmp-0-0",
        "stored.json.tmpx",
        "stored.json.bad-1700000000",
        "xstored.json.tmp",
    };
    for (const auto& name : others) {
        test::write_text(dir / name, "x");
        test::set_age(dir / name, k_old);
    }
    fs::create_directories(dir / temporary_name("stored.json", gone, 2));
    test::set_age(dir / temporary_name("stored.json", gone, 2), k_old);

    ASSERT_TRUE(write_file_replacing(file, "new"));
    EXPECT_EQ(test::read_text(file), "new");
    std::vector<std::string> expected = others;
    expected.push_back("stored.json");
    expected.push_back(temporary_name("stored.json", gone, 2));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(test::names_in(dir.path()), expected);
}

TEST(WriteFileReplacing, TheTemporaryFileOfALiveWriterStays) {
    test::TempDir dir;
    const fs::path file = dir / "stored.json";
    test::IdleChild writer;
    ASSERT_GT(writer.pid(), 0);
    const fs::path theirs = dir / temporary_name("stored.json", writer.pid(), 0);
    test::write_text(theirs, "{\"being\":\"written");
    test::set_age(theirs, k_old);

    ASSERT_TRUE(write_file_replacing(file, "mine"));
    EXPECT_EQ(test::read_text(theirs), "{\"being\":\"written");

    writer.end();
    ASSERT_TRUE(write_file_replacing(file, "mine again"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(theirs)));
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"stored.json"});
}

// A writer may meet the live writer of another user, which it may not
// signal: that one's file stays too.
TEST(WriteFileReplacing, TheTemporaryFileOfAnotherUsersLiveWriterStays) {
    test::TempDir dir;
    const fs::path folder = nobodys_folder(dir, "shared");
    ASSERT_FALSE(folder.empty());
    // Under root, a child of root's; otherwise the system's first process.
    test::IdleChild roots;
    const pid_t writer = ::geteuid() == 0 ? roots.pid() : 1;
    ASSERT_GT(writer, 0);
    const fs::path theirs = folder / temporary_name("stored.json", writer, 0);
    test::write_text(theirs, "{\"being\":\"written");
    test::set_age(theirs, k_old);

    ASSERT_EQ(write_as_nobody(folder / "stored.json", "mine"), 0)
        << "2: could not become nobody; 1: the write failed";
    EXPECT_EQ(test::read_text(folder / "stored.json"), "mine");
    EXPECT_EQ(test::read_text(theirs), "{\"being\":\"written");
}

// A process id names a process of this system only: a writer on another
// machine sharing the folder may have this one. Its fresh file stays.
TEST(WriteFileReplacing, ARecentTemporaryFileStaysEvenWhenItsProcessIsNotHere) {
    test::TempDir dir;
    const fs::path file = dir / "stored.json";
    const fs::path recent = dir / temporary_name("stored.json", test::gone_process_id(), 0);
    test::write_text(recent, "{");
    test::set_age(recent, k_temporary_leftover_age - 60s);
    test::write_text(dir / "stored.json.tmp", "{");

    ASSERT_TRUE(write_file_replacing(file, "mine"));
    EXPECT_EQ(test::read_text(recent), "{");
    EXPECT_EQ(test::read_text(dir / "stored.json.tmp"), "{");
}

TEST(WriteFileReplacing, AMissingFolderIsADiskErrorWithTheSystemText) {
    test::TempDir dir;
    const auto written = write_file_replacing(dir / "nope" / "stored.json", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error_kind(), ErrorKind::disk);
    EXPECT_EQ(written.error(), "No such file or directory");
    EXPECT_FALSE(fs::exists(dir / "nope"));
}

TEST(WriteFileReplacing, APathTextHoldingAZeroByteIsRefused) {
    test::TempDir dir;
    const auto written =
        write_file_replacing((dir / "stored.json").string() + std::string("\0x", 2), "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error_kind(), ErrorKind::disk);
    EXPECT_TRUE(test::names_in(dir.path()).empty());
}

TEST(WriteFileReplacing, AFolderThatCannotBeListedIsStillWritten) {
    test::TempDir dir;
    const fs::path folder = nobodys_folder(dir, "write-only");
    ASSERT_FALSE(folder.empty());
    fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec);
    const int written = write_as_nobody(folder / "stored.json", "x");
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(written, 0) << "2: could not become nobody; 1: the write failed";
    EXPECT_EQ(test::read_text(folder / "stored.json"), "x");
}

} // namespace
} // namespace twk
