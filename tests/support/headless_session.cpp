/*
 * Starts a program with its standard input and output on pipes and exchanges JSON lines with it.
 * Sending only writes to the child; its output is read when a caller waits, through read_one,
 * which sorts each line into the shared lists of lines, events and answers. A wait for one answer
 * therefore also stores whatever arrives before it. The process id and both pipe ends turn to -1
 * once given up, which keeps the destructor from killing or closing them a second time.
 */
#include "support/headless_session.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace twk::test {

HeadlessSession::HeadlessSession(const Env& env) : HeadlessSession(env, TWK_HEADLESS_PATH) {}

HeadlessSession::HeadlessSession(const Env& env, const std::string& program_path) {
    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec keeps the parent's ends out of the child. If the child held a copy of its own
    // input's write end, closing m_in would never give it end of file.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates at 0 and 1 don't carry the close-on-exec flag, so they are the only pipe ends
    // that survive into the program.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

    std::vector<std::string> env_text;
    if (const char* path = std::getenv("PATH"); path && !env.count("PATH")) {
        env_text.push_back(std::string("PATH=") + path);
    }
    // The child reaches nothing beyond this machine unless a test says so.
    Env full = {{"https_proxy", "http://127.0.0.1:9"},
                {"http_proxy", "http://127.0.0.1:9"},
                {"no_proxy", "127.0.0.1,localhost"}};
    // Entries from the caller replace the proxy defaults of the same name.
    for (const auto& [k, v] : env) {
        full[k] = v;
    }
    for (const auto& [k, v] : full) {
        env_text.push_back(k + "=" + v);
    }
    // The pointers lead into the strings of env_text, so that vector must be complete by now: a
    // later push_back could move them.
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = program_path;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (rc != 0) {
        throw std::runtime_error("could not start tarnwick-headless");
    }
    m_pid = pid;
    m_in = in_pipe[1];
    m_out = out_pipe[0];
    ::signal(SIGPIPE, SIG_IGN);
}

HeadlessSession::~HeadlessSession() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_in >= 0) {
        ::close(m_in);
    }
    if (m_out >= 0) {
        ::close(m_out);
    }
}

void HeadlessSession::send_raw(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    // A pipe may take only part of a long line, so the rest is sent in further rounds. With
    // SIGPIPE ignored, a child that is gone shows up as a failed write and the line is dropped
    // silently.
    while (done < text.size()) {
        const ssize_t n = ::write(m_in, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

int HeadlessSession::send(const std::string& cmd, const Json& args) {
    const int id = m_next_id++;
    send_raw(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    return id;
}

// Takes one line at most from the buffer and reads more only when no full line is left. With
// "A\nB" buffered, the first call stores "A" and the next one waits for the end of "B". Lines
// already buffered are handed out even after the deadline. False means time-out, end of file or a
// read error.
bool HeadlessSession::read_one(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto newline = m_buffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            m_lines.push_back(line);
            // Parsing without exceptions turns a malformed line into a discarded value, which
            // stays in m_lines but counts as neither event nor answer.
            Json message = Json::parse(line, nullptr, false);
            if (message.is_object() && message.contains("event")) {
                m_events.push_back(message["event"]);
            } else if (message.is_object() && message.contains("id") &&
                       message["id"].is_number_integer()) {
                m_answers[message["id"].get<int>()] = message;
            }
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd pfd{m_out, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char chunk[65536];
        const ssize_t n = ::read(m_out, chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

HeadlessSession::Json HeadlessSession::answer(int id, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Answers may arrive in another order than the commands; those for other ids wait in the map.
    while (!m_answers.count(id)) {
        if (!read_one(deadline)) {
            ADD_FAILURE() << "no answer to command " << id << " within " << timeout.count()
                          << " ms";
            return Json{{"id", id}};
        }
    }
    return m_answers[id];
}

HeadlessSession::Json HeadlessSession::answer_ok(int id, std::chrono::milliseconds timeout) {
    const Json message = answer(id, timeout);
    if (const auto ok = message.find("ok"); ok != message.end()) {
        return *ok;
    }
    if (message.contains("err")) {
        ADD_FAILURE() << "command " << id << " answered an error: " << message["err"];
    }
    return Json(Json::value_t::discarded);
}

void HeadlessSession::signal(int sig) {
    if (m_pid > 0) {
        ::kill(m_pid, sig);
    }
}

int HeadlessSession::finish(std::chrono::milliseconds timeout) {
    if (m_in >= 0) {
        ::close(m_in);
        // Lets a later finish or the destructor skip the closed descriptor, whose number may be in
        // use again.
        m_in = -1;
    }
    return wait_exit(timeout);
}

int HeadlessSession::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Keep reading so the child never blocks on a full pipe.
    while (read_one(deadline)) {
    }
    // The output can end before the process does, so its exit is polled until the deadline.
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            // A child ended by a signal has no exit code and also gives -1.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            return -1;
        }
        ::usleep(10000);
    }
}

} // namespace twk::test
