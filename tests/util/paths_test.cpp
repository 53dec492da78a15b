/*
 * Checks which folders are chosen for data, saved videos and temporary files under given
 * environment variables. Each test sets the variables before it calls, since the answers follow
 * the environment as it is at the call.
 */
#include "support/temp_dir.hpp"
#include "util/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace twk {
namespace {

namespace fs = std::filesystem;

TEST(DataDir, FollowsXdgConfigHomeThenHome) {
    test::TempDir dir;
    {
        test::ScopedEnv config("XDG_CONFIG_HOME", (dir / "cfg").string());
        EXPECT_EQ(data_dir(), dir / "cfg" / "Tarnwick");
        EXPECT_TRUE(fs::is_directory(dir / "cfg" / "Tarnwick")) << "created on use";
    }
    test::ScopedEnv config("XDG_CONFIG_HOME", "");
    test::ScopedEnv home("HOME", (dir / "home").string());
    EXPECT_EQ(data_dir(), dir / "home" / ".config" / "Tarnwick");
}

TEST(DataDir, IsRelativeWhenNoBaseIsSet) {
    test::TempDir dir;
    // The working directory belongs to the whole process, so it is put back before dir goes; an
    // ASSERT failing inside the block would return early and skip that.
    const auto old = fs::current_path();
    fs::current_path(dir.path());
    {
        test::ScopedEnv config("XDG_CONFIG_HOME", "");
        test::ScopedEnv home("HOME", "");
        EXPECT_EQ(data_dir(), fs::path(".") / "Tarnwick");
        EXPECT_TRUE(fs::is_directory(dir / "Tarnwick"));
        EXPECT_EQ(default_save_folder(), fs::path("Videos") / "Tarnwick");
    }
    fs::current_path(old);
}

TEST(DefaultSaveFolder, UsesTheXdgVideosFolder) {
    test::TempDir dir;
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    test::ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(default_save_folder(), fs::path("/home/ann/Videos/Tarnwick"));
    // The same call must give a new answer after each write, so a result kept from the first call
    // would fail here. $HOME inside the value is replaced by the variable set above.
    test::write_text(dir / "user-dirs.dirs", "# comment\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
    EXPECT_EQ(default_save_folder(), fs::path("/home/ann/Filme/Tarnwick"));
    test::write_text(dir / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"/media/v\"\n");
    EXPECT_EQ(default_save_folder(), fs::path("/media/v/Tarnwick"));
}

TEST(PrivateTempDir, IsOnlyOurs) {
    test::TempDir dir;
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    const auto tmp = private_temp_dir();
    struct stat st {};
    ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits and leaves the permissions: full access for the owner,
    // none for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(tmp.parent_path(), dir.path());
}

} // namespace
} // namespace twk
