/*
 * Checks on real temporary folders that a sweep removes files whose names start with .twk- in
 * lower case and leaves other names, folders, subfolders and unusable paths as they were.
 */
#include "jobs/temp_sweep.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace twk {
namespace {

namespace fs = std::filesystem;

TEST(Sweep, DeletesOnlyTemporaryFilesDirectlyInTheFolder) {
    test::TempDir dir;
    for (const char* name :
         {".twk-4242-7.video", ".twk-x", ".TWK-4242-7.out", "a.twk-1", "keep.mp4"}) {
        test::write_text(dir / name, "x");
    }
    fs::create_directories(dir / ".twk-old");
    test::write_text(dir / "sub" / ".twk-1-1.video", "x");

    sweep_temporary_files(dir.path().string());

    EXPECT_FALSE(fs::exists(dir / ".twk-4242-7.video"));
    EXPECT_FALSE(fs::exists(dir / ".twk-x"));
    for (const char* kept :
         {".TWK-4242-7.out", "a.twk-1", "keep.mp4", ".twk-old", "sub/.twk-1-1.video"}) {
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    }
}

TEST(Sweep, AFolderTextHoldingAZeroByteIsNotSwept) {
    test::TempDir dir;
    test::write_text(dir / ".twk-4242-7.video", "x");
    // The length 11 counts the zero byte and the ten characters of /elsewhere. Without it the
    // literal would end at the zero, the text would name the real folder, and the file would be
    // swept.
    sweep_temporary_files(dir.path().string() + std::string("\0/elsewhere", 11));
    EXPECT_TRUE(fs::exists(dir / ".twk-4242-7.video"));
}

TEST(Sweep, MissingFolderIsNotCreated) {
    test::TempDir dir;
    sweep_temporary_files((dir / "nope").string());
    EXPECT_FALSE(fs::exists(dir / "nope"));
}

} // namespace
} // namespace twk
