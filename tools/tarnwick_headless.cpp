// A front end without a window, for tests: the same start-up as the window
// program, one JSON command per line on standard input, one JSON line per
// answer and per event on standard output.

#include "main/dispatcher.hpp"
#include "main/startup.hpp"
#include "platform/headless_shell.hpp"
#include "util/json.hpp"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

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

} // namespace

int main() {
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
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) {
                continue;
            }
            twk::Json message;
            try {
                message = twk::parse_json_text(line);
            } catch (const twk::Json::exception&) {
                message = twk::Json::value_t::discarded;
            }
            if (message.is_discarded() || !message.is_object() || !message.contains("cmd") ||
                !message["cmd"].is_string()) {
                write_line(dump({{"id", nullptr}, {"err", "unreadable command line"}}));
                continue;
            }
            twk::Json id = message.value("id", twk::Json(nullptr));
            std::string name = message["cmd"].get<std::string>();
            twk::Json args = message.value("args", twk::Json::object());
            ++pending;
            shell->run_on_main([&, id, name = std::move(name), args = std::move(args)]() mutable {
                twk::Call call(name, std::move(args), [&, id](twk::Result<twk::Json> result) {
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
                if (!twk::dispatch_command(shell, *state, call)) {
                    call.fail(twk::command_not_found(name));
                }
            });
        }
        input_done = true;
        shell->run_on_main(maybe_finish);
    });
    reader.detach();

    const int code = headless->run();
    std::fflush(stdout);
    // Background tasks may still run; the process ends here like the window
    // program ends when its shell ends.
    std::_Exit(code);
}
