/*
 * Checks the embedded page files against the directory they mirror, and the lookups around them.
 * The embedded table must hold the same set of paths as the files on disk, and each entry must
 * unpack to the same bytes. Lookup by path, refusal of damaged data and the choice of content type
 * are tested on their own.
 */
#include "platform/assets.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace twk {
namespace {

namespace fs = std::filesystem;

TEST(EmbeddedAssets, HoldEveryPageFileAndGiveItsBytesBack) {
    std::set<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(TWK_UI_DIR)) {
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.') {
            on_disk.insert("/" + entry.path().lexically_relative(TWK_UI_DIR).generic_string());
        }
    }
    ASSERT_TRUE(on_disk.count("/index.html"));

    std::set<std::string> embedded;
    for (const EmbeddedAsset& asset : embedded_assets()) {
        embedded.insert(std::string(asset.path));
        auto bytes = decompress_asset(asset);
        ASSERT_TRUE(bytes) << bytes.error();
        // The leading slash is dropped because joining a path that starts with one would replace
        // TWK_UI_DIR instead of extending it.
        EXPECT_EQ(*bytes, test::read_text(fs::path(TWK_UI_DIR) / asset.path.substr(1)))
            << asset.path;
        EXPECT_LT(asset.compressed.size(), asset.size + 16) << asset.path;
    }
    EXPECT_EQ(embedded, on_disk);
}

TEST(EmbeddedAssets, AreFoundByTheirExactPath) {
    const EmbeddedAsset* index = find_asset("/index.html");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->path, "/index.html");
    for (const char* missing : {"index.html", "/INDEX.HTML", "/index.html/", "/", "", "/nope.js",
                                "/../index.html", "/index.htm"}) {
        EXPECT_EQ(find_asset(missing), nullptr) << missing;
    }
}

TEST(EmbeddedAssets, DamagedDataIsRefused) {
    const EmbeddedAsset* index = find_asset("/index.html");
    ASSERT_NE(index, nullptr);
    const auto data = index->compressed;
    // Half the data, a stated size one too large or too small, and no data at all must each fail,
    // so the unpacked length has to match the size exactly.
    const std::vector<EmbeddedAsset> damaged = {
        {index->path, data.first(data.size() / 2), index->size},
        {index->path, data, index->size + 1},
        {index->path, data, index->size - 1},
        {index->path, {}, index->size},
    };
    for (const EmbeddedAsset& asset : damaged) {
        auto bytes = decompress_asset(asset);
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error(), "damaged page file /index.html");
    }
}

// Case does not matter, and a dot in a directory name does not count. An unknown or empty
// extension, as in /archive.tar.gz and /trailing., gives application/octet-stream.
TEST(ContentType, ComesFromTheExtension) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/index.html", "text/html"},
        {"/app.js", "text/javascript"},
        {"/styles.css", "text/css"},
        {"/icon.png", "image/png"},
        {"/ICON.PNG", "image/png"},
        {"/icons/icon.ico", "image/vnd.microsoft.icon"},
        {"/logo.svg", "image/svg+xml"},
        {"/font.woff2", "font/woff2"},
        {"/data.json", "application/json"},
        {"/README", "application/octet-stream"},
        {"/dir.d/README", "application/octet-stream"},
        {"/archive.tar.gz", "application/octet-stream"},
        {"/trailing.", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(content_type_for(path), type) << path;
    }
}

} // namespace
} // namespace twk
