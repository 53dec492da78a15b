// A front end without a window, for tests: the same start-up as the window
// program, one JSON command per line on standard input, one JSON line per
// answer and per event on standard output.

#include "engine/child_process.hpp"
#include "main/dispatcher.hpp"
#include "main/startup.hpp"
#include "platform/headless_shell.hpp"
#include "util/json.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

std::mutex g_out_mutex;

void write_line(const std::string& line) {
    std::lock_guard lock(g_out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string dump(const twk::Json& value) {
    return value.dump(-1, ' ', false, twk::Json::error_handler_t::replace);
}

// Hands each line of standard input to `on_line`, never holding more than
// one command's worth of it: the rest of a longer line is read over and the
// line is reported as too long.
template <typename OnLine> void read_lines(OnLine on_line) {
    std::string line;
    bool too_long = false;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        std::string_view data(chunk, static_cast<std::size_t>(n));
        while (!data.empty()) {
            const auto newline = data.find('\n');
            const auto piece = data.substr(0, newline);
            if (!too_long && piece.size() <= twk::k_command_limit - line.size()) {
                line.append(piece);
            } else {
                too_long = true;
                line.clear();
                line.shrink_to_fit();
            }
            if (newline == std::string_view::npos) {
                break;
            }
            on_line(line, too_long);
            line.clear();
            too_long = false;
            data.remove_prefix(newline + 1);
        }
    }
    if (too_long || !line.empty()) {
        on_line(line, too_long);
    }
}

} // namespace

int main() {
    twk::kill_child_groups_at_exit();
    twk::UpdaterSettings updates;
    updates.public_key = TWK_RELEASE_KEY;
    auto state = twk::build_app_state(std::move(updates));
    if (!state) {
        std::fprintf(stderr, "%s\n", state.error().c_str());
        return 1;
    }
    auto headless = std::make_shared<twk::HeadlessShell>(&write_line);
    twk::ShellHandle shell = headless;

    // Answers still owed; the program ends at end of input once all are written.
    std::atomic<long> pending{0};
    std::atomic<bool> input_done{false};
    auto maybe_finish = [&] {
        if (input_done.load() && pending.load() == 0) {
            shell->request_exit(0);
        }
    };

    shell->run_on_main([&] { twk::setup(shell, *state); });

    std::thread reader([&] {
        read_lines([&](std::string_view line, bool too_long) {
            if (!too_long && line.find_first_not_of(" \t\r") == std::string_view::npos) {
                return;
            }
            // A line too long to keep arrives empty, which reads as no command.
            auto message = twk::read_command_message(line);
            if (!message) {
                write_line(dump({{"id", nullptr}, {"err", message.error()}}));
                return;
            }
            ++pending;
            shell->run_on_main([&, message = std::move(*message)]() mutable {
                twk::Call call(message.name, std::move(message.args),
                               [&, id = message.id](twk::Result<twk::Json> result) {
                                   twk::Json out = {{"id", id}};
                                   if (result) {
                                       out["ok"] = std::move(*result);
                                   } else {
                                       out["err"] = result.error();
                                   }
                                   write_line(dump(out));
                                   --pending;
                                   shell->run_on_main(maybe_finish);
                               });
                if (message.refused) {
                    call.fail(*message.refused);
                } else if (!twk::dispatch_command(shell, *state, call)) {
                    call.fail(twk::command_not_found(message.name));
                }
            });
        });
        input_done = true;
        shell->run_on_main(maybe_finish);
    });
    reader.detach();

    const int code = headless->run();
    std::fflush(stdout);
    // Background tasks may still run; the process ends here like the window
    // program ends when its shell ends, and takes the engine runs with it.
    twk::kill_all_child_groups();
    std::_Exit(code);
}
