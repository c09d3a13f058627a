// The result type of the speech engine and of the application's backend client: a value, or the
// error that stands in its place (std::expected is not in C++20). It lives with the engine, the one
// folder both sides may include.
#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace quorvel {

// `E` provides `static E noResult()`: what a result holds before one is assigned (holders that
// must exist before the awaited value does).
template <typename T, typename E> class Result {
public:
    Result()
        : m_state(std::in_place_index<1>, E::noResult()) {}
    Result(T value)
        : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(E error)
        : m_state(std::in_place_index<1>, std::move(error)) {}

    bool hasValue() const { return m_state.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    T& value() & { return std::get<0>(m_state); }
    const T& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const { return std::get<1>(m_state); }

private:
    std::variant<T, E> m_state;
};

// Success or an error; a default-made one is a success.
template <typename E> class Result<void, E> {
public:
    Result() = default;
    Result(E error)
        : m_error(std::move(error)) {}

    bool hasValue() const { return !m_error.has_value(); }
    explicit operator bool() const { return hasValue(); }
    const E& error() const { return *m_error; }

private:
    std::optional<E> m_error;
};

} // namespace quorvel
