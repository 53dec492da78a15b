#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace twk {

// An error text that travels unchanged to the user or the caller.
struct Error {
    std::string text;
};

inline Error error(std::string text) {
    return Error{std::move(text)};
}

// A value or an error text. The error texts are the system's own user-facing
// strings, so they are carried as plain text rather than codes.
template <typename T> class [[nodiscard]] Result {
public:
    Result(T value) : m_data(std::in_place_index<0>, std::move(value)) {}
    Result(Error err) : m_data(std::in_place_index<1>, std::move(err.text)) {}

    bool ok() const { return m_data.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_data); }
    const T& value() const& { return std::get<0>(m_data); }
    T&& value() && { return std::get<0>(std::move(m_data)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(m_data); }
    Error take_error() && { return Error{std::get<1>(std::move(m_data))}; }

private:
    std::variant<T, std::string> m_data;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error err) : m_error(std::move(err.text)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return m_error; }
    Error take_error() && { return Error{std::move(m_error)}; }

private:
    std::string m_error;
    bool m_failed = false;
};

using Status = Result<void>;

} // namespace twk
