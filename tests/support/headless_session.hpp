#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace twk::test {

// Runs tarnwick-headless as a child process with an environment of the
// test's choosing, and talks to it in JSON lines.
class HeadlessSession {
public:
    using Json = nlohmann::json;
    using Env = std::map<std::string, std::string>;

    // The child sees only `env` (plus PATH).
    explicit HeadlessSession(const Env& env);
    // The same with another build of the program (one with a test key, say).
    HeadlessSession(const Env& env, const std::string& program);
    ~HeadlessSession();
    HeadlessSession(const HeadlessSession&) = delete;
    HeadlessSession& operator=(const HeadlessSession&) = delete;

    // Sends a command; returns its id.
    int send(const std::string& cmd, const Json& args = Json::object());
    void send_raw(const std::string& line);

    // Reads lines until the answer to `id` arrives and returns it whole,
    // {"id":ID,"ok":VALUE} or {"id":ID,"err":TEXT}; events seen on the way
    // are kept. When no answer comes in time the test fails and the value
    // holds neither "ok" nor "err".
    Json answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // The VALUE of an "ok" answer. An error answer or none at all fails the
    // test and gives a discarded value, which equals nothing, not even null.
    Json answer_ok(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Sends and waits for the answer.
    Json call(const std::string& cmd, const Json& args = Json::object()) {
        return answer(send(cmd, args));
    }
    Json call_ok(const std::string& cmd, const Json& args = Json::object()) {
        return answer_ok(send(cmd, args));
    }

    // Reads lines until an event matches `pred`; nothing on time-out.
    template <typename Pred>
    std::optional<Json> wait_event(Pred pred,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (std::size_t i = 0;;) {
            while (i < m_events.size()) {
                if (pred(m_events[i])) {
                    return m_events[i];
                }
                ++i;
            }
            if (!read_one(deadline)) {
                return std::nullopt;
            }
        }
    }

    const std::vector<Json>& events() const { return m_events; }

    // Sends a signal to the child.
    void signal(int sig);

    // Closes standard input and waits for the child; returns its exit code,
    // or -1 when it had to be killed after `timeout`.
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Waits for the child to end by itself, standard input still open;
    // returns its exit code, or -1 when it had to be killed after `timeout`.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Every line written by the child so far, in order.
    const std::vector<std::string>& lines() const { return m_lines; }

private:
    bool read_one(std::chrono::steady_clock::time_point deadline);

    int m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_next_id = 1;
    std::string m_buffer;
    std::vector<std::string> m_lines;
    std::vector<Json> m_events;
    std::map<int, Json> m_answers;
};

} // namespace twk::test
