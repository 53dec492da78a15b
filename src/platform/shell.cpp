/*
 * Turns a front end's JSON text into a named command, and gives typed access to a command's
 * arguments with a single answer per call. read_command_message limits the size, parses through
 * read_message_json and yields id, name and arguments, plus a refusal text when an argument nests
 * too deeply. Call keeps its data in a State shared by its copies; the arg readers find a key
 * through required(), check its type and wrap a mismatch in one common error form. respond()
 * passes on the first answer and drops later ones.
 */
#include "platform/shell.hpp"

#include "util/json.hpp"
#include "util/try.hpp"
#include "util/unicode.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace twk {

Status emit_event(Shell& shell, const Json& payload) {
    // Indent -1 gives compact output on one line. The replace handler puts U+FFFD where a string
    // holds invalid UTF-8; the default handler would throw instead.
    return shell.emit("twk", payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Shared by the copies of a Call. Everything but answered is set before the Call is handed out, so
// it is read without a lock; answered is atomic because it changes later.
struct Call::State {
    std::string name;
    Json args;
    bool bytes_payload = false;
    Responder respond;
    std::atomic<bool> answered{false};
};

Call::Call(std::string name, Json args, Responder respond) : m_state(std::make_shared<State>()) {
    m_state->name = std::move(name);
    m_state->args = std::move(args);
    m_state->respond = std::move(respond);
}

Call Call::with_bytes_payload(std::string name, Responder respond) {
    Call call(std::move(name), Json::object(), std::move(respond));
    call.m_state->bytes_payload = true;
    return call;
}

const std::string& Call::name() const {
    return m_state->name;
}
const Json& Call::args() const {
    return m_state->args;
}
bool Call::bytes_payload() const {
    return m_state->bytes_payload;
}

void Call::respond(Result<Json> result) const {
    // The exchange tests and sets in one step, so when two threads answer at once, just one of
    // them sees false and reaches the responder.
    if (m_state->answered.exchange(true)) {
        return;
    }
    m_state->respond(std::move(result));
}

bool Call::answered() const {
    return m_state->answered.load();
}

namespace {

// Floats are shown the way the JSON reader prints them (ryu): the shortest
// digits that read back, positional from 1e-5 up to 1e16 with ".0" kept for
// whole numbers, else one digit, the rest and "e" with the exponent, no "+".
std::string float_text(double v) {
    char buffer[64];
    // Without a precision, to_chars gives the shortest digits that read back to the same double:
    // 1500.0 becomes "1.5e+03". The steps below take that text apart into sign, digits "15" and
    // exponent 3.
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(written.ptr - buffer));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') {
            digits += c;
        }
    }
    int exponent = 0;
    std::string_view exponent_text = sci.substr(e + 1);
    // from_chars does not accept a leading plus sign, so it is removed first; a minus sign is
    // understood.
    if (!exponent_text.empty() && exponent_text.front() == '+') {
        exponent_text.remove_prefix(1);
    }
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1; // digits before the decimal point
    // Whole numbers: 1500.0 has digits "15" and point 4, so two zeros and ".0" are added to give
    // "1500.0".
    if (point >= length && point <= 16) {
        out += digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
    } else if (point > 0 && point <= 16) {
        // The point falls inside the digits: 12.5 has digits "125" and point 2, giving "12.5".
        out += digits.substr(0, point) + "." + digits.substr(point);
    } else if (point > -5 && point <= 0) {
        // Small fractions: 0.00015 has digits "15" and point -3, so three zeros follow "0.". The
        // smallest exponent that still lands here is -5, where point is -4.
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else {
        // Too large or too small for positional form: 1e16 has point 17 and stays "1e16", and
        // 2.5e-7 gives "2.5e-7".
        out += digits.substr(0, 1);
        if (length > 1) {
            out += "." + digits.substr(1);
        }
        out += "e" + std::to_string(point - 1);
    }
    return out;
}

// Past this many characters a quoted value is cut short: an argument may be
// megabytes long, and an error text is read by a person.
constexpr std::size_t k_quoted_limit = 200;

// A text the way the JSON reader quotes it in its errors (Rust's debug form):
// control characters are escaped, everything else is kept. A text cut short
// ends with "…" after its closing quote.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    std::size_t pos = 0;
    for (std::size_t shown = 0; pos < text.size(); ++shown) {
        // The limit counts code points, not bytes, and is tested only while text remains, so a
        // text of exactly 200 characters is shown whole.
        if (shown == k_quoted_limit) {
            return out + "\"…";
        }
        const std::size_t start = pos;
        const char32_t cp = next_code_point(text, pos);
        switch (cp) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\0':
            out += "\\0";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
            } else {
                // Copies the source bytes that next_code_point stepped over instead of encoding cp
                // again.
                out.append(text, start, pos - start);
            }
        }
    }
    return out + "\"";
}

Error user_error(std::string text) {
    return error(ErrorKind::user, std::move(text));
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_unexpected(value), expected);
}

// Reads an unsigned whole number no larger than `max`, with the reader's texts.
Result<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
    if (const auto n = json_unsigned(v)) {
        // 5000000000 read as u32 exceeds 4294967295 and gives "invalid value: integer
        // `5000000000`, expected u32".
        if (*n > max) {
            return error(invalid_value(v, name));
        }
        return *n;
    }
    // A whole number that json_unsigned did not yield has the right kind but an unusable value, so
    // it is reported as an invalid value; other kinds are an invalid type.
    if (v.is_number_integer()) {
        return error(invalid_value(v, name));
    }
    return error(invalid_type(v, name));
}

} // namespace

std::string describe_unexpected(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string:
        return "string " + quoted(value.get<std::string>());
    // Arrays and objects are named by kind alone, so their contents never swell an error text.
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string Call::arg_error(std::string_view key, std::string_view reason) const {
    return argument_error(name(), key, reason);
}

Result<BoundedJson> read_message_json(std::string_view text) {
    // Checked before parsing, so an oversized message costs no parsing work.
    if (text.size() > k_command_limit) {
        return error(ErrorKind::user, "message too long");
    }
    // The message object and its "args" are two levels.
    return read_json(text, k_command_depth + 1);
}

Result<CommandMessage> read_command_message(std::string_view text) {
    // Used for each failure below, so the JSON reader's own text does not reach the caller of this
    // function.
    const Error unreadable = user_error("unreadable command line");
    auto read = read_message_json(text);
    if (!read || !read->value.is_object()) {
        return unreadable;
    }
    Json& message = read->value;
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
        return unreadable;
    }
    CommandMessage out;
    // Moves the name out of the parsed message, so from here on the name must be taken from out,
    // not from cmd.
    out.name = std::move(cmd->get_ref<std::string&>());
    if (auto id = message.find("id"); id != message.end()) {
        out.id = std::move(*id);
    }
    if (auto args = message.find("args"); args != message.end()) {
        out.args = std::move(*args);
    } else {
        out.args = Json::object();
    }
    // The path leads to the place that nests too deeply. If it does not run through a member of
    // "args", for example when "id" is too deep, the whole message is unreadable. Otherwise the
    // call still succeeds with refused set, so the caller has the id and name to answer with. For
    // command "x" and key "list" the text is "invalid args `list` for command `x`: recursion limit
    // exceeded".
    if (const auto& path = read->too_deep) {
        if (path->size() < 2 || (*path)[0] != "args") {
            return unreadable;
        }
        // A path step may carry no key; the error then names "args" itself.
        const std::string key = (*path)[1].value_or("args");
        out.refused = argument_error(out.name, key, "recursion limit exceeded");
    }
    return out;
}

// The readers look at the arguments in place: a command's arguments may be
// large, and only what a reader returns is copied.
Result<const Json*> Call::required(std::string_view key) const {
    // Comes first because a bytes payload has an empty object as its arguments and would otherwise
    // be reported as a missing key.
    if (bytes_payload()) {
        return user_error(arg_error(
            key, fmt::format(
                     "command {} expected a value for key {} but the IPC call used a bytes payload",
                     name(), key)));
    }
    const Json& args = m_state->args;
    if (args.is_object()) {
        if (auto it = args.find(key); it != args.end()) {
            return &*it;
        }
    }
    return user_error(
        arg_error(key, fmt::format("command {} missing required key {}", name(), key)));
}

Result<const Json*> Call::required_array(std::string_view key) const {
    TWK_TRY(const Json* v, required(key));
    if (!v->is_array()) {
        return user_error(arg_error(key, invalid_type(*v, "a sequence")));
    }
    return v;
}

Result<Json> Call::arg_any(std::string_view key) const {
    TWK_TRY(const Json* v, required(key));
    return *v;
}

Result<std::string> Call::arg_string(std::string_view key) const {
    TWK_TRY(const Json* v, required(key));
    if (!v->is_string()) {
        return user_error(arg_error(key, invalid_type(*v, "a string")));
    }
    return v->get<std::string>();
}

Result<bool> Call::arg_bool(std::string_view key) const {
    TWK_TRY(const Json* v, required(key));
    if (!v->is_boolean()) {
        return user_error(arg_error(key, invalid_type(*v, "a boolean")));
    }
    return v->get<bool>();
}

// Missing key, null value and arguments that are not an object all read as "no value"; a value of
// another type is still an error.
Result<std::optional<bool>> Call::arg_optional_bool(std::string_view key) const {
    if (bytes_payload()) {
        // required() always fails for a bytes payload, so its error can be taken without a check.
        return std::move(required(key)).take_error();
    }
    const Json& args = m_state->args;
    // The order matters: the const operator[] must not be used on a missing key, so contains() has
    // to pass first.
    if (!args.is_object() || !args.contains(key) || args[std::string(key)].is_null()) {
        return std::optional<bool>{};
    }
    const Json& v = args[std::string(key)];
    if (!v.is_boolean()) {
        return user_error(arg_error(key, invalid_type(v, "a boolean")));
    }
    return std::optional<bool>(v.get<bool>());
}

Result<std::uint32_t> Call::arg_u32(std::string_view key) const {
    TWK_TRY(const Json* v, required(key));
    auto n = read_unsigned(*v, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) {
        return user_error(arg_error(key, n.error()));
    }
    // Loses nothing, since read_unsigned has already refused anything above the 32-bit maximum.
    return static_cast<std::uint32_t>(*n);
}

Result<Json> Call::arg_array(std::string_view key) const {
    TWK_TRY(const Json* v, required_array(key));
    return *v;
}

// Stops at the first element that does not fit and discards those already read; the error names
// the key, not the position. An empty array gives an empty vector.
Result<std::vector<std::uint64_t>> Call::arg_u64_array(std::string_view key) const {
    TWK_TRY(const Json* v, required_array(key));
    std::vector<std::uint64_t> out;
    out.reserve(v->size());
    for (const auto& element : *v) {
        auto n = read_unsigned(element, std::numeric_limits<std::uint64_t>::max(), "u64");
        if (!n) {
            return user_error(arg_error(key, n.error()));
        }
        out.push_back(*n);
    }
    return out;
}

} // namespace twk
