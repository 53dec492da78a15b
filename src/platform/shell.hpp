#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace twk {

class Desktop;
using Json = nlohmann::json;

// The window shell as the core sees it: the web view window, or the
// headless driver of the tests.
class Shell {
public:
    virtual ~Shell() = default;

    // Sends a JSON text to the page's listeners of `event`, in call order.
    virtual Status emit(std::string_view event, std::string payload) = 0;

    // Runs `fn` on the main thread, after what is already queued there.
    virtual void run_on_main(std::function<void()> fn) = 0;

    // Asks the shell to end the program with `code` once the current main
    // thread work is done.
    virtual void request_exit(int code) = 0;

    // Sets the title of the window "main"; false when there is no window.
    virtual bool set_window_title(std::string_view title) = 0;

    // The desktop (dialogs, clipboard, default programs); nothing for a
    // shell without one, whose desktop commands then answer null.
    virtual Desktop* desktop() { return nullptr; }
};

using ShellHandle = std::shared_ptr<Shell>;

// The one sender of events to the page: a compact JSON object on "twk".
Status emit_event(Shell& shell, const Json& payload);

// One command invocation from the page. Copies share one answer channel,
// which is answered exactly once: later answers are ignored.
class Call {
public:
    using Responder = std::function<void(Result<Json>)>;

    Call(std::string name, Json args, Responder respond);
    // A call whose arguments came as a raw byte payload.
    static Call with_bytes_payload(std::string name, Responder respond);

    const std::string& name() const;
    const Json& args() const;
    bool bytes_payload() const;

    void answer(Json value) const { respond(std::move(value)); }
    void fail(std::string text) const { respond(error(std::move(text))); }
    void respond(Result<Json> result) const;
    bool answered() const;

    // Argument readers: the error text is the shell's argument error.
    Result<Json> arg_any(std::string_view key) const;
    Result<std::string> arg_string(std::string_view key) const;
    Result<bool> arg_bool(std::string_view key) const;
    Result<std::optional<bool>> arg_optional_bool(std::string_view key) const;
    Result<std::uint32_t> arg_u32(std::string_view key) const;
    Result<Json> arg_array(std::string_view key) const;
    Result<std::vector<std::uint64_t>> arg_u64_array(std::string_view key) const;

private:
    struct State;
    explicit Call(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::string arg_error(std::string_view key, std::string_view reason) const;
    Result<const Json*> required(std::string_view key) const;
    Result<const Json*> required_array(std::string_view key) const;
    std::shared_ptr<State> m_state;
};

// The JSON reader's texts for a value of the wrong type or out of range.
std::string describe_unexpected(const Json& value);

// The shell's argument error: "invalid args `KEY` for command `NAME`: REASON".
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// The most bytes of one command message, and the deepest nesting of its
// arguments (the arguments object is level 1).
inline constexpr std::size_t k_command_limit = std::size_t{16} << 20;
inline constexpr std::size_t k_command_depth = 128;

// Reads one message of a front end (a command line, a message of the
// window's bridge): at most k_command_limit bytes, in time and memory linear
// in its size, and what nests deeper than the arguments may is read over
// without being built (`too_deep`). The error is the JSON reader's text, or
// says that the message is too long.
Result<BoundedJson> read_message_json(std::string_view text);

// One command as a front end receives it: {"id": ANY, "cmd": NAME,
// "args": OBJECT}; a missing id is null and missing args an empty object.
struct CommandMessage {
    Json id;
    std::string name;
    Json args;
    // Set when the arguments nest too deeply: the argument error to answer
    // with instead of running the command. What lies too deep is not built.
    std::optional<std::string> refused;
};

// Reads one command message of at most k_command_limit bytes, in time and
// memory linear in its size. The error (for a text that is too long, not
// JSON, holds a zero byte or names no command) is "unreadable command line".
Result<CommandMessage> read_command_message(std::string_view text);

} // namespace twk
