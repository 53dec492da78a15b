#include "engine/event_log.hpp"
#include "support/engine_fixture.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace twk {
namespace {

using test::read_text;
using test::RecordingShell;
using test::ScopedEnv;
using test::TempDir;

Json job_event(const std::string& title) {
    return Json{{"type", "job"}, {"id", 7}, {"state", "downloading"}, {"title", title}};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "every line ends in a line feed";
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(EventLogLine, TimeWithTwoDecimalsThenCompactSortedJson) {
    struct Case {
        double secs;
        Json event;
        std::string line;
    };
    const Case cases[] = {
        {1700000000.004, Json{{"type", "engine"}, {"state", "ready"}},
         "1700000000.00 {\"state\":\"ready\",\"type\":\"engine\"}\n"},
        {1700000000.996, Json{{"type", "engine"}, {"state", "downloading"}, {"pct", 0}},
         "1700000001.00 {\"pct\":0,\"state\":\"downloading\",\"type\":\"engine\"}\n"},
        {1700000000.5, Json{{"type", "engine"}, {"state", "downloading"}, {"pct", 12.5}},
         "1700000000.50 {\"pct\":12.5,\"state\":\"downloading\",\"type\":\"engine\"}\n"},
        {12.0, job_event("Grüße \u65e5\u672c \"q\""),
         "12.00 {\"id\":7,\"state\":\"downloading\",\"title\":\"Grüße \u65e5\u672c "
         "\\\"q\\\"\",\"type\":\"job\"}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(event_log_line(c.secs, c.event), c.line);
    }
}

TEST(EmitAndLog, WithoutTwkLogOnlyTheShellReceivesTheEvent) {
    TempDir dir;
    ::unsetenv("TWK_LOG");
    RecordingShell shell;
    emit_and_log(shell, job_event("a"));
    EXPECT_EQ(shell.events(), std::vector<Json>{job_event("a")});
    EXPECT_EQ(shell.channels(), std::vector<std::string>{"twk"});
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(EmitAndLog, CreatesTheFileThenAppendsOneLinePerEvent) {
    TempDir dir;
    const auto log = dir / "events.log";
    ScopedEnv env("TWK_LOG", log.string());
    RecordingShell shell;
    const double before = corrected_now_secs();
    emit_and_log(shell, job_event("first"));
    emit_and_log(shell, Json{{"type", "engine"}, {"state", "ready"}});
    const double after = corrected_now_secs();

    const auto lines = lines_of(read_text(log));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(lines[1].find(' ')), " {\"state\":\"ready\",\"type\":\"engine\"}");
    for (const auto& line : lines) {
        const auto blank = line.find(' ');
        const std::string time = line.substr(0, blank);
        ASSERT_EQ(time.size() - time.find('.'), 3u) << line;
        const double t = std::stod(time);
        EXPECT_GE(t, before - 0.01);
        EXPECT_LE(t, after + 0.01);
    }
    EXPECT_EQ(shell.events().size(), 2u);
}

TEST(EmitAndLog, UnusableLogPathsStillSendTheEvent) {
    TempDir dir;
    std::filesystem::create_directories(dir / "folder");
    for (const std::string& path :
         {(dir / "folder").string(), (dir / "missing/events.log").string(), std::string()}) {
        ScopedEnv env("TWK_LOG", path);
        RecordingShell shell;
        emit_and_log(shell, job_event("x"));
        EXPECT_EQ(shell.events().size(), 1u) << path;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));
}

TEST(EmitAndLog, LinesOfConcurrentSendersStayWhole) {
    TempDir dir;
    const auto log = dir / "events.log";
    ScopedEnv env("TWK_LOG", log.string());
    RecordingShell shell;
    constexpr int k_threads = 8;
    constexpr int k_each = 200;
    const std::string long_title(3000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < k_each; ++i) {
                emit_and_log(shell, Json{{"type", "job"},
                                         {"id", t * k_each + i},
                                         {"state", "downloading"},
                                         {"title", long_title}});
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto lines = lines_of(read_text(log));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(k_threads * k_each));
    std::set<int> ids;
    for (const auto& line : lines) {
        const Json event = Json::parse(line.substr(line.find(' ') + 1));
        ids.insert(event["id"].get<int>());
        EXPECT_EQ(event["title"], long_title);
    }
    EXPECT_EQ(ids.size(), lines.size());
}

} // namespace
} // namespace twk
