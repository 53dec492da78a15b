/*
 * Exercises the settings code from text in memory up to the file on disk. The first tests pass
 * JSON text to parse_settings and check whether a value comes back and what its fields hold,
 * including fields the text leaves out. The next ones pin down the two output forms,
 * settings_file_text and settings_to_json. The last test writes and reads a real file under a
 * temporary configuration directory, so it depends on the environment variable being set before
 * its first read.
 */
#include "support/temp_dir.hpp"
#include "util/settings.hpp"

#include <gtest/gtest.h>
#include <iterator>

namespace twk {
namespace {

// One row of the reader table. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct ReaderCase {
    const char* name;
    std::string content;
    bool valid;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReaderCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(SettingsReader, AcceptsOnlyStrictContent) {
    const auto& c = GetParam();
    EXPECT_EQ(parse_settings(c.content).has_value(), c.valid) << c.content;
}

// The limits come in pairs: quality takes 4294967295 and refuses 4294967296, while parallel goes
// on to 18446744073709551615 and refuses the next number. A repeated known key is refused, but the
// unknown key "x" may appear twice and hold any nesting. The array form has room for the six
// fields, so a seventh element fails. The lambda at the end names each test after its row instead
// of its index.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsReader,
    ::testing::Values(ReaderCase{"empty", "", false}, ReaderCase{"blank", " \t\r\n ", false},
                      ReaderCase{"bom", "\xEF\xBB\xBF{\"quality\":720}", false},
                      ReaderCase{"duplicate", R"({"quality":720,"quality":720})", false},
                      ReaderCase{"float", R"({"quality":720.0})", false},
                      ReaderCase{"exponent", R"({"quality":7e2})", false},
                      ReaderCase{"string_number", R"({"quality":"720"})", false},
                      ReaderCase{"negative", R"({"quality":-1})", false},
                      ReaderCase{"negative_zero", R"({"quality":-0})", false},
                      ReaderCase{"above_u32", R"({"quality":4294967296})", false},
                      ReaderCase{"max_u32", R"({"quality":4294967295})", true},
                      ReaderCase{"max_u64", R"({"parallel":18446744073709551615})", true},
                      ReaderCase{"above_u64", R"({"parallel":18446744073709551616})", false},
                      ReaderCase{"two_values", R"({} {})", false},
                      ReaderCase{"trailing_comma", R"({"quality":720,})", false},
                      ReaderCase{"comment", "{/* x */}", false},
                      ReaderCase{"null_folder", R"({"folder":null})", false},
                      ReaderCase{"number", "720", false}, ReaderCase{"string", "\"x\"", false},
                      ReaderCase{"clipboard_number", R"({"clipboard":1})", false},
                      ReaderCase{"unknown_nested",
                                 R"({"x":{"y":[1,{"z":null}]},"x":1,"quality":720})", true},
                      ReaderCase{"seven_elements", R"(["f",1,2,3,true,"",0])", false},
                      ReaderCase{"white_space_around", " \n{\"quality\":720}\r\n\t", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsReader, MissingFieldsTakeDefaults) {
    const auto s = parse_settings(R"({"quality":720})");
    ASSERT_TRUE(s);
    // The folder is compared with default_settings(), but the other defaults are written out as
    // literals, so changing one of those numbers means changing it here too.
    const Settings d = default_settings();
    EXPECT_EQ(s->quality, 720u);
    EXPECT_EQ(s->folder, d.folder);
    EXPECT_EQ(s->parallel, 2u);
    EXPECT_EQ(s->connections, 16u);
    EXPECT_TRUE(s->clipboard);
    EXPECT_EQ(s->engine_checked, "");
}

// A zero or an empty string that is present differs from a missing field: "parallel":0 stays 0,
// whereas leaving parallel out gives 2.
TEST(SettingsReader, ZeroesAreKeptUnclamped) {
    const auto s = parse_settings(R"({"quality":0,"parallel":0,"connections":0,"folder":""})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->quality, 0u);
    EXPECT_EQ(s->parallel, 0u);
    EXPECT_EQ(s->connections, 0u);
    EXPECT_EQ(s->folder, "");
}

// Elements are matched by position, folder first and quality second. A short array is accepted,
// and the fields it doesn't reach keep their defaults, as parallel does here.
TEST(SettingsReader, ArrayFormFillsFieldsInOrder) {
    const auto s = parse_settings(R"(["/v", 720])");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->folder, "/v");
    EXPECT_EQ(s->quality, 720u);
    EXPECT_EQ(s->parallel, 2u);
}

TEST(SettingsFile, HasEightLinesInFieldOrderWithoutFinalLineFeed) {
    Settings s;
    s.folder = "C:\\V \"q\" \x01\t\u00e9";
    s.quality = 720;
    s.parallel = 3;
    s.connections = 8;
    s.clipboard = false;
    s.engine_checked = "20000";
    EXPECT_EQ(settings_file_text(s), "{\n"
                                     "  \"folder\": \"C:\\\\V \\\"q\\\" \\u0001\\t\u00e9\",\n"
                                     "  \"quality\": 720,\n"
                                     "  \"parallel\": 3,\n"
                                     "  \"connections\": 8,\n"
                                     "  \"clipboard\": false,\n"
                                     "  \"engine_checked\": \"20000\"\n"
                                     "}");
    // Reading the text back shows that the escapes undo themselves and the folder survives
    // unchanged.
    const auto back = parse_settings(settings_file_text(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->folder, s.folder);
    EXPECT_EQ(back->engine_checked, "20000");
}

// Keys are alphabetical here but in field order in the file text, so the file text is not simply
// this value dumped with an indent.
TEST(SettingsFile, JsonValueHasSortedKeys) {
    Settings s;
    s.folder = "/f";
    EXPECT_EQ(
        settings_to_json(s).dump(),
        R"({"clipboard":true,"connections":16,"engine_checked":"","folder":"/f","parallel":2,"quality":1080})");
}

TEST(SettingsFile, WriteReplacesThroughTemporaryFileAndReadsBack) {
    test::TempDir dir;
    // Set before the first read or write, so that the test works in the temporary directory and
    // not on the user's own settings.
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    const auto file = dir / "Tarnwick" / "settings.json";

    EXPECT_EQ(read_settings_file().quality, 1080u);
    EXPECT_FALSE(std::filesystem::exists(file)) << "reading never writes";

    Settings s = default_settings();
    s.quality = 480;
    write_settings_file(s);
    EXPECT_EQ(test::read_text(file), settings_file_text(s));
    // Counts the directory's entries: with settings.json in place, a left-over temporary file
    // would make it 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "Tarnwick"),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary file is left";
    EXPECT_EQ(read_settings_file().quality, 480u);

    // The closing brace is missing. The result must be the default 1080, neither the 720 that
    // could be picked out of the text nor the 480 read before.
    test::write_text(file, "{\"quality\": 720");
    EXPECT_EQ(read_settings_file().quality, 1080u) << "a broken file gives the defaults";
    EXPECT_EQ(test::read_text(file), "{\"quality\": 720") << "and stays untouched";
}

} // namespace
} // namespace twk
