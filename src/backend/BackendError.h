#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <variant>

namespace quorvel {

// Transport failures, numbered like the common URL-loading error codes so that a code means the
// same on every platform the backend serves.
enum class UrlErrorCode {
    unknown = -1,
    cancelled = -999,
    badUrl = -1000,
    timedOut = -1001,
    unsupportedUrl = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    tooManyRedirects = -1007,
    notConnectedToInternet = -1009,
    secureConnectionFailed = -1200,
};

// What a backend call failed with. `url`: no usable answer arrived (code: UrlErrorCode);
// `encoding`: the body could not be written; `http`: an answer outside 200…299 or no HTTP answer
// (domain "HTTP", code: the status or -1); `decoding`: the body does not fit what was asked for.
struct BackendError {
    enum class Kind { url, encoding, http, decoding };

    Kind kind = Kind::url;
    QString domain;
    int code = 0;
    QString description;

    static BackendError url(UrlErrorCode code, QString description);
    static BackendError encoding(QString description);
    static BackendError http(int status, QString description);
    static BackendError decoding(QString description);

    bool isUrlError(UrlErrorCode which) const { return kind == Kind::url && code == int(which); }
    // No connection could be made or kept (time out, unknown or unreachable host, lost
    // connection, offline); callers show kConnectivityFailureMessage for these.
    bool isConnectivityFailure() const;
};

inline constexpr char kConnectivityFailureMessage[] =
    "Request timed out. Please check your internet connection and try again.";
inline constexpr char kHttpErrorDomain[] = "HTTP";

// A value of a backend call or the error it failed with (std::expected is not in C++20).
template <typename T> class BackendResult {
public:
    // Only for holders that must exist before the result does (waiting helpers).
    BackendResult()
        : m_state(std::in_place_index<1>,
                  BackendError::url(UrlErrorCode::unknown, QStringLiteral("No result"))) {}
    BackendResult(T value)
        : m_state(std::in_place_index<0>, std::move(value)) {}
    BackendResult(BackendError error)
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

    const BackendError& error() const { return std::get<1>(m_state); }

private:
    std::variant<T, BackendError> m_state;
};

} // namespace quorvel
