// Saving and starting the installer, with real files and real processes.

#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "updater/installer.hpp"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace twk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SaveInstaller, WritesOneExecutableFileUnderTheVersionName) {
    test::TempDir dir;
    auto saved = save_installer(dir.path(), "v1.0.2", "#!/bin/sh\n");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, dir / "Tarnwick-setup-v1.0.2");
    EXPECT_EQ(test::read_text(*saved), "#!/bin/sh\n");
    struct stat st {};
    ASSERT_EQ(::stat(saved->c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits too, so this holds only if the owner has all
    // rights and nobody else has any.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"Tarnwick-setup-v1.0.2"})
        << "no temporary file stays behind";
}

TEST(SaveInstaller, ReplacesAnOlderFileAndALinkWithoutFollowingIt) {
    test::TempDir dir;
    test::write_text(dir / "Tarnwick-setup-2", "old");
    ASSERT_TRUE(save_installer(dir.path(), "2", "new"));
    EXPECT_EQ(test::read_text(dir / "Tarnwick-setup-2"), "new");

    const fs::path victim = dir / "victim";
    test::write_text(victim, "keep me");
    fs::create_symlink(victim, dir / "Tarnwick-setup-3");
    auto saved = save_installer(dir.path(), "3", "installer");
    ASSERT_TRUE(saved) << saved.error();
    // The name now holds a regular file, so the link itself was replaced; writing through it would
    // have changed the victim's text.
    EXPECT_FALSE(fs::is_symlink(*saved));
    EXPECT_EQ(test::read_text(*saved), "installer");
    EXPECT_EQ(test::read_text(victim), "keep me");
}

TEST(SaveInstaller, RefusesVersionsThatAreNoFileNameAndMissingFolders) {
    test::TempDir dir;
    fs::create_directories(dir / "sub");
    // The last version needs its explicit length: as a plain literal it would end at the NUL and
    // become the acceptable "2".
    for (const std::string& version :
         std::vector<std::string>{"../sub/x", "1.0.2/", std::string("2\0x", 3)}) {
        EXPECT_FALSE(is_file_name_safe_version(version));
        EXPECT_FALSE(save_installer(dir.path(), version, "x")) << version;
    }
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"sub"});
    EXPECT_TRUE(fs::is_empty(dir / "sub"));

    // The version is a good one here, so the refusal comes from the folder alone.
    EXPECT_FALSE(save_installer(dir / "missing", "2", "x"));
}

class StartInstaller : public ::testing::Test {
protected:
    test::TempDir dir;
    pid_t installer_pid = -1;

    // This body runs before the member `dir` is destroyed, so the folder still exists for the
    // release file, and the script can write its last file before the folder is removed.
    ~StartInstaller() override {
        // Lets a stand-in that is still waiting go.
        test::write_text(dir / "release", "");
        if (installer_pid > 0) {
            test::wait_for_file(dir / "finished");
        }
    }

    // A stand-in installer: records its arguments, session and open files,
    // then waits until the test lets it go.
    fs::path write_fake_installer() {
        const fs::path script = dir / "Tarnwick-setup-2";
        const std::string d = dir.path().string();
        // The arguments are written before the pid, and the pid arrives by a rename. Once "pid"
        // exists, both files are therefore complete, and a reader never sees half a number.
        test::write_text(script, "#!/bin/sh\n"
                                 "printf '%s\\n' \"$@\" > '" +
                                     d + "/args'\n" + "echo $$ > '" + d + "/pid.tmp' && mv '" + d +
                                     "/pid.tmp' '" + d + "/pid'\n" + "while [ ! -e '" + d +
                                     "/release' ]; do sleep 0.05; done\n" + "echo done > '" + d +
                                     "/finished'\n");
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }
};

TEST_F(StartInstaller, RunsWithSlashSInASessionOfItsOwnAndInheritsNoOtherFiles) {
    // A pipe this process left open to children: the installer must not
    // hold its write end, or the reader would wait for as long as it runs.
    int pipe_fds[2];
    // Plain pipe() sets no close-on-exec flag, so a child would inherit both ends unless something
    // closes them.
    ASSERT_EQ(::pipe(pipe_fds), 0);

    const fs::path script = write_fake_installer();
    const Status started = start_installer(script);
    ::close(pipe_fds[1]);
    ASSERT_TRUE(started) << started.error();

    ASSERT_TRUE(test::wait_for_file(dir / "pid"));
    installer_pid = std::stoi(test::read_text(dir / "pid"));
    // The script prints one argument per line, so this text means that "/S" was the single
    // argument.
    EXPECT_EQ(test::read_text(dir / "args"), "/S\n");
    EXPECT_EQ(::getsid(installer_pid), installer_pid) << "leads a session of its own";
    EXPECT_NE(::getpgid(installer_pid), ::getpgrp());

    pollfd pfd{pipe_fds[0], POLLIN, 0};
    // With this process's write end closed, poll reports the hang-up as soon as no other process
    // holds one. The script runs until the destructor writes "release", so an inherited end would
    // make poll time out after 10 seconds and return 0.
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the installer holds the pipe open";
    char byte;
    // A read of 0 bytes is the end of the file: the writers are gone and nothing was written.
    EXPECT_EQ(::read(pipe_fds[0], &byte, 1), 0);
    ::close(pipe_fds[0]);
    EXPECT_FALSE(fs::exists(dir / "finished")) << "not waited for";
}

// No process comes to life here, so installer_pid stays -1 and the destructor doesn't wait.
TEST_F(StartInstaller, AMissingFileGivesTheSystemsText) {
    const Status started = start_installer(dir / "Tarnwick-setup-gone");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "No such file or directory (os error 2)");
}

} // namespace
} // namespace twk
