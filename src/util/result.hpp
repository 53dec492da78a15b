#pragma once

#include <string>
#include <utility>
#include <variant>

namespace twk {

// What went wrong, for the decisions that depend on it (retry, refresh the
// link, give up quietly). The text travels beside it unchanged.
enum class ErrorKind {
    other,     // a text that is shown as it is
    user,      // bad input from the user or the page
    cancelled, // the user's cancel; never shown
    expired,   // the host refused a media link that was once good
    network,   // the connection failed beyond its retries
    disk,      // the save folder could not be written; the text is the system's
    damaged,   // a stream that cannot be read as media
    engine,    // yt-dlp failed or could not be had
};

// An error: its kind and a text that travels unchanged to the user or the
// caller.
struct Error {
    ErrorKind kind = ErrorKind::other;
    std::string text;
};

inline Error error(std::string text) {
    return Error{ErrorKind::other, std::move(text)};
}

inline Error error(ErrorKind kind, std::string text) {
    return Error{kind, std::move(text)};
}

// A value or an error.
template <typename T> class [[nodiscard]] Result {
public:
    Result(T value) : m_data(std::in_place_index<0>, std::move(value)) {}
    Result(Error err) : m_data(std::in_place_index<1>, std::move(err)) {}

    bool ok() const { return m_data.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_data); }
    const T& value() const& { return std::get<0>(m_data); }
    T&& value() && { return std::get<0>(std::move(m_data)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(m_data).text; }
    ErrorKind error_kind() const { return std::get<1>(m_data).kind; }
    Error take_error() && { return std::get<1>(std::move(m_data)); }

private:
    std::variant<T, Error> m_data;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error err) : m_error(std::move(err)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return m_error.text; }
    ErrorKind error_kind() const { return m_error.kind; }
    Error take_error() && { return std::move(m_error); }

private:
    Error m_error;
    bool m_failed = false;
};

using Status = Result<void>;

} // namespace twk
