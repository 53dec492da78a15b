/*
 * Pins down the JSON reader's strictness, its depth limit and its key watch, and the separate
 * bracket count of nests_deeper_than. A text that nests too deeply is still read: what lies beyond
 * the limit becomes null and the path to the first such place is reported, whereas a syntax error
 * fails the whole read.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

namespace twk {
namespace {

std::string nested(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ReadJson, IsStrictAndReadsMinusZeroAsAFloat) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {R"( {"a":[1,-2,3.5,"x",null,true]} )", true},
        {"", false},
        {"{} {}", false},
        {"[1,]", false},
        {"/* c */ 1", false},
        {"\xEF\xBB\xBF[1]", false},
        {std::string("[1]\0", 4), false},
        {std::string("[1]\0[", 5), false},
        {std::string("[\"a\0b\"]", 7), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_json(c.text, 10).ok(), c.valid) << c.text;
    }
    // An integer has no negative zero, so -0 must come back as a float to keep its sign; signbit
    // is needed because -0.0 compares equal to 0.0.
    const auto read = read_json("[-0,0,-0.0]", 10);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->value[0].is_number_float());
    EXPECT_TRUE(std::signbit(read->value[0].get<double>()));
    EXPECT_TRUE(read->value[1].is_number_unsigned());
    EXPECT_TRUE(read->value[2].is_number_float());
}

TEST(ReadJson, LeavesOutWhatNestsTooDeeplyAndSaysWhere) {
    const auto within = read_json(nested(127), 127);
    ASSERT_TRUE(within);
    EXPECT_FALSE(within->too_deep);

    const auto beyond = read_json(nested(128), 127);
    ASSERT_TRUE(beyond);
    ASSERT_TRUE(beyond->too_deep);
    // The path has one step per level entered, so the 128th bracket lies behind 127 steps.
    EXPECT_EQ(beyond->too_deep->size(), 127u);

    // Sixty thousand levels are read over without being built.
    const std::string text =
        R"({"id":7,"args":{"patch":)" + nested(60000) + R"(,"b":1},"after":[true]})";
    const auto deep = read_json(text, 2);
    ASSERT_TRUE(deep);
    ASSERT_TRUE(deep->too_deep);
    EXPECT_EQ(*deep->too_deep, (JsonPath{"args", "patch"}));
    EXPECT_TRUE(deep->value["args"]["patch"].is_null());
    EXPECT_EQ(deep->value["args"]["b"], 1);
    EXPECT_EQ(deep->value["after"], Json::array({true}));
    EXPECT_EQ(deep->value["id"], 7);

    // The value of k and the inner [2] both sit at level 3 and become null, but only the first is
    // reported. A step into an array is nullopt, so the path does not tell the index.
    const auto in_array = read_json(R"([{"k":[[1]]},[[2]]])", 2);
    ASSERT_TRUE(in_array);
    EXPECT_EQ(*in_array->too_deep, (JsonPath{std::nullopt, "k"}));
    EXPECT_EQ(in_array->value, Json::parse(R"([{"k":null},[null]])"));

    EXPECT_FALSE(read_json(nested(60000, "x"), 3)) << "a syntax error below the limit still counts";
}

TEST(ReadJson, AKeyWatchCanRefuseTheText) {
    // Keys of the outermost object have depth 1. The first text passes because its b is at depth
    // 2; returning false fails the whole read.
    const JsonKeyWatch no_b_at_top = [](std::size_t depth, const std::string& key) {
        return depth != 1 || key != "b";
    };
    EXPECT_TRUE(read_json(R"({"a":{"b":1}})", 10, no_b_at_top));
    EXPECT_FALSE(read_json(R"({"a":1,"b":2})", 10, no_b_at_top));
}

// Depth has to fall again as each object closes: 200000 siblings never go beyond level 2, far
// under the limit of 128.
TEST(ReadJson, ManySmallObjectsAreAllRead) {
    std::string text = "[";
    for (int i = 0; i < 200000; ++i) {
        text += i == 0 ? "{}" : ",{}";
    }
    text += "]";
    const auto read = read_json(text, 128);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->value.size(), 200000u);
    EXPECT_EQ(read->value.back(), Json::object());
}

TEST(NestsDeeperThan, CountsBracketsOutsideStringsOnly) {
    struct Case {
        std::string text;
        std::size_t max_depth;
        bool deeper;
    };
    // An escaped quote keeps its string open, while an escaped backslash does not escape the quote
    // after it. Misreading that quote would hide the [] that makes level 2 in the row expecting
    // true.
    const Case cases[] = {
        {"[[[]]]", 3, false},
        {"[[[]]]", 2, true},
        {R"({"a":[{"b":1}]})", 3, false},
        {R"({"a":[{"b":1}]})", 2, true},
        {"[][][][]", 1, false},
        {R"(["[[[[", "{{"])", 1, false},
        {R"(["\"[[[[", "\\", []])", 1, true},
        {R"(["\"[[[[", "\\"])", 1, false},
        // Stray closers open nothing.
        {"]]]][[", 2, false},
        {"]]]][[[", 2, true},
        {std::string(5'000'000, '['), 127, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nests_deeper_than(c.text, c.max_depth), c.deeper)
            << c.text.substr(0, 40) << " / " << c.max_depth;
    }
}

} // namespace
} // namespace twk
