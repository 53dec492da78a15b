/*
 * Checks the history store against a real history.json in a temporary config folder. Most tests
 * put raw text in place, run one or two history calls and then parse the file itself, so they
 * compare what is on disk and not what the store says about it. The loading and listing tests look
 * at the returned list instead, where damaged files and odd elements must not cause a failure. The
 * last test also moves the process-wide clock offset, which has to be put back for the tests after
 * it.
 */
#include "history/history.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>
#include <iterator>

namespace twk {
namespace {

// The order of the members matters: the folder is made first because the other two are built from
// its path, and it is destroyed last, after the environment variable's guard.
class History : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    std::filesystem::path file = dir / "Tarnwick" / "history.json";

    void write(const std::string& text) { test::write_text(file, text); }
    Json read() { return Json::parse(test::read_text(file)); }
};

// The first and third additions share their id and file, so three calls leave two entries: the
// newer one moves to the front with its new title and size, and "Two" becomes second.
TEST_F(History, AddPutsTheNewestFirstAndReplacesTheSameFile) {
    history_add("aaaaaaaaaaa", "One", "Chan", "720p", "/v/one.mp4", 10);
    history_add("bbbbbbbbbbb", "Two", "Chan", "1080p60", "/v/two.mp4", 20);
    history_add("aaaaaaaaaaa", "One again", "Chan", "480p", "/v/one.mp4", 30);
    const Json list = read();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["title"], "One again");
    EXPECT_EQ(list[0]["size"], 30);
    EXPECT_EQ(list[1]["file"], "/v/two.mp4");
    // Compact, keys in ascending order.
    const std::string text = test::read_text(file);
    EXPECT_EQ(text, list.dump());
    // The text starts with "[{", so a key found at index 2 is the first key of the first entry.
    EXPECT_EQ(text.find("\"at\":"), 2u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "Tarnwick"),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary file is left";
}

// 3000 saved entries and one addition make 3001. The last one, /v/2999, is dropped, which leaves
// /v/2998 at index 2999.
TEST_F(History, KeepsAtMost3000Entries) {
    Json::array_t list;
    for (int i = 0; i < 3000; ++i) {
        list.push_back(Json{{"file", "/v/" + std::to_string(i)}});
    }
    history_save(list);
    history_add("ccccccccccc", "New", "", "360p", "/v/new", 1);
    const Json after = read();
    ASSERT_EQ(after.size(), 3000u);
    EXPECT_EQ(after[0]["file"], "/v/new");
    EXPECT_EQ(after[2999]["file"], "/v/2998") << "the oldest is gone";
}

// The limit on nesting lies between the two strings: 127 arrays inside one another are read, 128
// are not.
TEST_F(History, UnreadableFilesReadAsEmpty) {
    const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
    const std::string too_deep = std::string(128, '[') + std::string(128, ']');
    // Covers valid JSON that is not an array, blank text, an array without its end, a byte-order
    // mark and text after the array. All of them load as an empty list.
    for (const std::string& text : {std::string("{}"), std::string("42"), std::string(""),
                                    std::string("  "), std::string("[{\"file\":\"/a\"}"),
                                    std::string("\xEF\xBB\xBF[]"), std::string("[] x"), too_deep}) {
        write(text);
        EXPECT_TRUE(history_load().empty()) << text.substr(0, 20);
    }
    write(deep_ok);
    // The outermost array holds one element, the next array, so the size is 1 however deep it
    // goes.
    EXPECT_EQ(history_load().size(), 1u);
    write(" [1, \"x\", null] \n");
    EXPECT_EQ(history_load().size(), 3u);

    write("{\"not\":\"a list\"}");
    history_add("ddddddddddd", "T", "C", "144p", "/v/d", 5);
    EXPECT_EQ(read().size(), 1u) << "the next addition replaces an unreadable file";
}

// Removal takes out the matching entry and leaves the number, null, string and unknown key as they
// were. Four elements remain, and the addition pushes the first of them to index 1.
TEST_F(History, UnknownKeysAndOtherElementsSurvive) {
    write(R"([{"file":"/v/a","mine":{"x":1}},7,null,"t",{"file":"/v/b"}])");
    history_remove("/v/b");
    EXPECT_EQ(read(), Json::parse(R"([{"file":"/v/a","mine":{"x":1}},7,null,"t"])"));
    history_add("eeeeeeeeeee", "T", "C", "144p", "/v/e", 5);
    const Json after = read();
    EXPECT_EQ(after.size(), 5u);
    EXPECT_EQ(after[1]["mine"]["x"], 1);
}

// No entry matches, yet the file is written again without its spaces. A "file" that is a number is
// kept and does not stop the comparison.
TEST_F(History, RemoveWithUnknownPathRewritesCompactly) {
    write("[ {\"file\" : \"/v/a\"} ,\n {\"file\": 5} ]");
    history_remove("/v/zzz");
    EXPECT_EQ(test::read_text(file), R"([{"file":"/v/a"},{"file":5}])");
}

// Seven elements go in and four come out: the three objects and one that holds nothing but
// "exists". A stale "exists" is overwritten in the answer, and a "file" that is not text counts as
// not existing.
TEST_F(History, ListMarksExistenceAndSkipsNonEntries) {
    const auto present = dir / "present.mp4";
    test::write_text(present, "x");
    write(Json::array({Json{{"file", present.string()}, {"exists", "stale"}},
                       Json{{"file", (dir / "gone.mp4").string()}}, Json{{"file", 12}}, nullptr, 42,
                       "text", Json::array()})
              .dump());
    const Json list = history_list();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["exists"], true);
    EXPECT_EQ(list[1]["exists"], false);
    EXPECT_EQ(list[2]["exists"], false);
    EXPECT_EQ(list[3], Json({{"exists", false}}));
    EXPECT_EQ(read().size(), 7u) << "listing writes nothing";
    EXPECT_EQ(read()[0]["exists"], "stale");
}

TEST_F(History, APathHoldingAZeroByteNamesNoFile) {
    const auto present = dir / "present.mp4";
    test::write_text(present, "x");
    // The length 9 is given because a plain C string would end at its leading zero byte. A path
    // cut there would name present.mp4 and wrongly be marked as existing.
    write(Json::array({Json{{"file", present.string()}},
                       Json{{"file", present.string() + std::string("\0.nothing", 9)}}})
              .dump());
    const Json list = history_list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["exists"], true);
    EXPECT_EQ(list[1]["exists"], false);
}

TEST_F(History, ClearWritesAnEmptyArray) {
    write("[1,2,3]");
    history_clear();
    EXPECT_EQ(test::read_text(file), "[]");
}

TEST_F(History, StampIsZeroBeforeNineteenSeventy) {
    // A server clock far behind the local one puts the corrected time before 1970.
    update_clock_offset_at("Thu, 01 Jan 1970 00:00:00 GMT", 4'000'000'000);
    history_add("fffffffffff", "T", "C", "144p", "/v/f", 5);
    EXPECT_EQ(read()[0]["at"], 0);
    // Equal times bring the offset back to 0, since it outlives this test.
    update_clock_offset_at("Thu, 01 Jan 1970 00:00:00 GMT", 0);
}

} // namespace
} // namespace twk
