/*
 * Checks how a Call reads its arguments and is answered, and how HeadlessShell writes events and
 * runs queued work. Most reader checks are rows of a table: one parameterised test builds a Call
 * from each row, picks the reader by its name and compares the complete error text. The other Call
 * tests cover long values, a bytes payload and repeated answers. The shell tests hand in a
 * callback that receives output lines, and queue work before run() starts, so results can be read
 * from plain locals once it returns.
 */
#include "platform/headless_shell.hpp"
#include "platform/shell.hpp"

#include <gtest/gtest.h>

namespace twk {
namespace {

// One row of the table. `error` holds only the part after the prefix that all rows share, which
// the test puts in front.
struct ArgCase {
    const char* reader;
    Json args;
    const char* error; // nullptr: the read succeeds
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of ArgCase;
// without it a failing row would be printed as raw bytes.
void PrintTo(const ArgCase& c, std::ostream* os) {
    *os << c.reader << " " << c.args.dump();
}

class ArgumentReader : public ::testing::TestWithParam<ArgCase> {};

// The readers return different result types, so each is reduced to its error text, with "" for
// success. The value read is not looked at.
std::string read_arg(const Call& call, std::string_view reader) {
    if (reader == "string") {
        auto r = call.arg_string("k");
        return r ? "" : r.error();
    }
    if (reader == "bool") {
        auto r = call.arg_bool("k");
        return r ? "" : r.error();
    }
    if (reader == "optional_bool") {
        auto r = call.arg_optional_bool("k");
        return r ? "" : r.error();
    }
    if (reader == "u32") {
        auto r = call.arg_u32("k");
        return r ? "" : r.error();
    }
    if (reader == "array") {
        auto r = call.arg_array("k");
        return r ? "" : r.error();
    }
    // Whatever name matched nothing above ends here, so a misspelt reader in a row is silently
    // tested as "u64_array".
    auto r = call.arg_u64_array("k");
    return r ? "" : r.error();
}

TEST_P(ArgumentReader, GivesTheShellsErrorTexts) {
    const auto& c = GetParam();
    Call call("cmd", c.args, [](Result<Json>) {});
    const std::string prefix = "invalid args `k` for command `cmd`: ";
    const std::string got = read_arg(call, c.reader);
    // Success needs its own branch, as a null pointer must not be appended to the prefix.
    if (c.error == nullptr) {
        EXPECT_EQ(got, "");
    } else {
        EXPECT_EQ(got, prefix + c.error);
    }
}

// A wrong kind gives "invalid type", a number out of range "invalid value": 4294967295 is the last
// u32 that passes, 4294967296 fails. A float is refused even when whole, as 720.0 is, and its text
// changes from plain digits at 1e15 to an exponent at 1e16. In an array the offending element is
// named, so [3, -1] reports -1. The string with control characters is given its length, 8 bytes
// with U+0085 taking two, because it would otherwise end at its zero byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentReader,
    ::testing::Values(
        ArgCase{"string", Json::object(), "command cmd missing required key k"},
        ArgCase{"string", Json{{"k", nullptr}}, "invalid type: null, expected a string"},
        ArgCase{"string", Json{{"k", 5}}, "invalid type: integer `5`, expected a string"},
        ArgCase{"string", Json{{"k", "x"}}, nullptr},
        ArgCase{"bool", Json{{"k", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
        ArgCase{"bool", Json{{"k", nullptr}}, "invalid type: null, expected a boolean"},
        ArgCase{"optional_bool", Json::object(), nullptr},
        ArgCase{"optional_bool", Json{{"k", nullptr}}, nullptr},
        ArgCase{"optional_bool", Json{{"k", "x"}},
                "invalid type: string \"x\", expected a boolean"},
        ArgCase{"u32", Json{{"k", -1}}, "invalid value: integer `-1`, expected u32"},
        ArgCase{"u32", Json{{"k", 4294967296ull}},
                "invalid value: integer `4294967296`, expected u32"},
        ArgCase{"u32", Json{{"k", 4294967295ull}}, nullptr},
        ArgCase{"u32", Json{{"k", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
        ArgCase{"u32", Json{{"k", 720.0}}, "invalid type: floating point `720.0`, expected u32"},
        ArgCase{"u32", Json{{"k", "720"}}, "invalid type: string \"720\", expected u32"},
        ArgCase{"u32", Json{{"k", 1e15}},
                "invalid type: floating point `1000000000000000.0`, expected u32"},
        ArgCase{"u32", Json{{"k", 1e16}}, "invalid type: floating point `1e16`, expected u32"},
        ArgCase{"u64_array", Json{{"k", Json::array({18446744073709551616.0})}},
                "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        ArgCase{"u64_array", Json{{"k", Json::array({0.00001})}},
                "invalid type: floating point `0.00001`, expected u64"},
        ArgCase{"u64_array", Json{{"k", Json::array({-1.5e-7})}},
                "invalid type: floating point `-1.5e-7`, expected u64"},
        ArgCase{"bool", Json{{"k", std::string("a\0b\x1b\x7f\u0085'", 8)}},
                "invalid type: string \"a\\0b\\u{1b}\\u{7f}\\u{85}'\", expected a boolean"},
        ArgCase{"array", Json{{"k", Json::object()}}, "invalid type: map, expected a sequence"},
        ArgCase{"array", Json{{"k", true}}, "invalid type: boolean `true`, expected a sequence"},
        ArgCase{"u64_array", Json{{"k", Json::array({3, -1})}},
                "invalid value: integer `-1`, expected u64"},
        ArgCase{"u64_array", Json{{"k", Json::array({3, 0.5})}},
                "invalid type: floating point `0.5`, expected u64"},
        ArgCase{"u64_array", Json{{"k", Json::array({0, 18446744073709551615ull})}}, nullptr}));

TEST(ArgumentReader, QuotesAtMost200CharactersOfAValue) {
    struct Case {
        std::string value;
        std::string quoted;
    };
    // 200 characters but 201 bytes, as the last one takes two in UTF-8: a limit counted in bytes
    // would cut this value.
    const std::string two_hundred = std::string(199, 'a') + "\u00e9";
    // Exactly 200 characters are quoted whole; from 201 on, the first 200 are quoted and the
    // ellipsis stands after the closing quote.
    const Case cases[] = {
        {two_hundred, "\"" + two_hundred + "\""},
        {two_hundred + "b", "\"" + two_hundred + "\"\u2026"},
        {std::string(1'000'000, 'x'), "\"" + std::string(200, 'x') + "\"\u2026"},
    };
    for (const Case& c : cases) {
        const Call call("cmd", Json{{"k", c.value}}, [](Result<Json>) {});
        // A string read as a boolean always fails, which brings the value into the message.
        EXPECT_EQ(call.arg_bool("k").error(),
                  "invalid args `k` for command `cmd`: invalid type: string " + c.quoted +
                      ", expected a boolean")
            << c.value.size();
    }
}

TEST(ArgumentReader, BytesPayloadFailsEveryRead) {
    const Call call = Call::with_bytes_payload("open_path", [](Result<Json>) {});
    EXPECT_EQ(call.arg_string("path").error(),
              "invalid args `path` for command `open_path`: command open_path expected a value for "
              "key path but the IPC call used a bytes payload");
    // Even the optional reader fails, though it accepts a missing key: a bytes payload is an
    // error, not an absent value.
    EXPECT_FALSE(call.arg_optional_bool("play"));
}

TEST(Call, IsAnsweredExactlyOnce) {
    int answers = 0;
    // Starts as null, so the 1 checked below can only have come from an answer.
    Result<Json> last = Json(nullptr);
    Call call("c", Json::object(), [&](Result<Json> r) {
        ++answers;
        last = std::move(r);
    });
    // Copies share one answered state: the answer given through the copy makes the later fail and
    // answer on the original do nothing.
    const Call copy = call;
    copy.answer(1);
    call.fail("late");
    call.answer(2);
    EXPECT_EQ(answers, 1);
    // Must hold before `last` is dereferenced; had the late failure got through, it would carry an
    // error and no value.
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, 1);
    EXPECT_TRUE(call.answered());
}

TEST(HeadlessShell, CarriesEventsAsCompactSortedJson) {
    std::vector<std::string> lines;
    HeadlessShell shell([&](const std::string& l) { lines.push_back(l); });
    ASSERT_TRUE(emit_event(shell, Json{{"type", "add"}, {"url", "u\u00e9"}, {"auto", nullptr}}));
    ASSERT_EQ(lines.size(), 1u);
    // Keys come out sorted (auto, type, url) although they were given as type, url, auto. The null
    // member stays, and the accented letter is written as itself, not as an escape.
    EXPECT_EQ(lines[0], "{\"event\":{\"auto\":null,\"type\":\"add\",\"url\":\"u\u00e9\"}}");
}

TEST(HeadlessShell, RunsMainThreadWorkInOrderUntilExit) {
    HeadlessShell shell([](const std::string&) {});
    std::vector<int> seen;
    shell.run_on_main([&] { seen.push_back(1); });
    shell.run_on_main([&] {
        seen.push_back(2);
        shell.request_exit(7);
        // Queued after the exit request and from inside running work, yet it must still run before
        // run() returns 7: the request doesn't discard work that follows it.
        shell.run_on_main([&] { seen.push_back(3); });
    });
    EXPECT_EQ(shell.run(), 7);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

} // namespace
} // namespace twk
