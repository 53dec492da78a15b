/*
 * Turns JSON text into a Json value while limiting how deep it nests. The parser sends its events
 * to a builder that passes them on to nlohmann's own, except inside a container beyond the limit,
 * which becomes null while parsing goes on. The first such place is reported beside the value, so
 * excess depth is not an error, whereas bad syntax and refused keys are. A separate scan answers
 * the depth question alone, without building or validating anything.
 */
#include "util/json.hpp"

#include <limits>

namespace twk {

namespace {

// Builds the value with nlohmann's own linear builder: its callback parser
// searches the whole parent after every object it closes, which makes a
// text of many small objects quadratic.
class BoundedBuilder {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

    // The false makes nlohmann's builder return false on a parse error instead of throwing.
    // `watch` is kept by reference and must outlive the builder.
    BoundedBuilder(Json& root, std::size_t max_depth, const JsonKeyWatch& watch)
        : m_dom(root, false), m_max_depth(max_depth), m_watch(watch) {}

    bool null() { return m_skip_from != 0 || m_dom.null(); }
    bool boolean(bool v) { return m_skip_from != 0 || m_dom.boolean(v); }
    bool number_integer(Json::number_integer_t v) {
        if (m_skip_from != 0) {
            return true;
        }
        // Only "-0" arrives here as zero: "0" is unsigned.
        return v == 0 ? m_dom.number_float(-0.0, "-0") : m_dom.number_integer(v);
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        return m_skip_from != 0 || m_dom.number_unsigned(v);
    }
    bool number_float(Json::number_float_t v, const std::string& text) {
        return m_skip_from != 0 || m_dom.number_float(v, text);
    }
    bool string(std::string& v) { return m_skip_from != 0 || m_dom.string(v); }
    bool binary(Json::binary_t& v) { return m_skip_from != 0 || m_dom.binary(v); }

    bool start_object(std::size_t n) {
        // open runs first because it may start a skip at this very container, which the inner
        // builder must then not see.
        return open(false) && (m_skip_from != 0 || m_dom.start_object(n));
    }
    bool start_array(std::size_t n) {
        return open(true) && (m_skip_from != 0 || m_dom.start_array(n));
    }
    bool key(std::string& k) {
        if (m_skip_from != 0) {
            return true;
        }
        // The depth is that of the object holding the key, 1 for the outermost. Keys inside a
        // skipped container are not asked about.
        if (m_watch && !m_watch(m_depth, k)) {
            m_refused = true;
            return false;
        }
        // The last path entry belongs to the innermost open object, so each key replaces the one
        // before it.
        m_path.back() = k;
        return m_dom.key(k);
    }
    bool end_object() { return close() || m_dom.end_object(); }
    bool end_array() { return close() || m_dom.end_array(); }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
        m_error = ex.what();
        return m_dom.parse_error(position, token, ex);
    }

    const std::string& error_text() const { return m_error; }
    bool refused() const { return m_refused; }
    std::optional<JsonPath>& too_deep() { return m_too_deep; }

private:
    // True to go on; a container beyond the limit starts a skip.
    bool open(bool array) {
        ++m_depth;
        if (m_skip_from != 0) {
            return true;
        }
        if (m_depth > m_max_depth) {
            // With a limit of 2, {"a":[{"b":1}]} starts a skip at level 3. The recorded path is
            // "a" and then an unnamed array entry, and the value becomes {"a":[null]}.
            m_skip_from = m_depth;
            if (!m_too_deep) {
                m_too_deep = m_path;
            }
            return true;
        }
        m_path.emplace_back(array ? std::nullopt : std::optional<std::string>(""));
        return true;
    }

    // True when the closed container was skipped (the builder is not told).
    bool close() {
        const std::size_t depth = m_depth--;
        if (m_skip_from == 0) {
            m_path.pop_back();
            return false;
        }
        // Only the container that began the skip ends it; those nested inside merely lower the
        // depth. The null fills its place, so the parent's key or array position still gets a
        // value.
        if (depth == m_skip_from) {
            m_skip_from = 0;
            m_dom.null();
        }
        return true;
    }

    Dom m_dom;
    std::size_t m_max_depth;
    const JsonKeyWatch& m_watch;
    std::size_t m_depth = 0;
    // The level at which skipping began; 0 while building.
    std::size_t m_skip_from = 0;
    JsonPath m_path;
    std::optional<JsonPath> m_too_deep;
    std::string m_error;
    bool m_refused = false;
};

} // namespace

Result<BoundedJson> read_json(std::string_view text, std::size_t max_depth,
                              const JsonKeyWatch& watch) {
    if (text.find('\0') != std::string_view::npos) {
        return error(ErrorKind::user, "a zero byte in JSON text");
    }
    // The lexer would skip a byte-order mark; JSON text does not have one.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return error(ErrorKind::user, "a byte-order mark before JSON text");
    }
    BoundedJson out;
    BoundedBuilder builder(out.value, max_depth, watch);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const Json::exception& e) {
        return error(ErrorKind::user, e.what());
    }
    if (!ok) {
        // Asked first, since a refused key stops the parser without a parse error and leaves
        // error_text empty.
        if (builder.refused()) {
            return error(ErrorKind::user, "a key that is not allowed here");
        }
        return error(ErrorKind::user, builder.error_text());
    }
    // Success may still mean that parts were replaced by null, so a caller with a limit must look
    // at too_deep.
    out.too_deep = std::move(builder.too_deep());
    return out;
}

// Counts the outermost container as 1, as the builder does: "[[1]]" is deeper than 1 but not than
// 2. Brackets of either kind close each other here.
bool nests_deeper_than(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Steps over the escaped character, so that \" does not end the string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Stray closing brackets are ignored at depth 0, where the unsigned count would wrap
            // round.
            --depth;
        }
    }
    return false;
}

Json parse_json_text(std::string_view text) {
    // With the largest possible limit no container is skipped, so too_deep needs no check.
    auto read = read_json(text, std::numeric_limits<std::size_t>::max());
    if (!read) {
        // Every failure of read_json, a zero byte or byte-order mark included, reaches the caller
        // as nlohmann's own exception type.
        throw Json::parse_error::create(101, 0, read.error(), nullptr);
    }
    return std::move(read->value);
}

} // namespace twk
