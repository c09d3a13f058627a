#pragma once

#include "engine/Result.h"

#include <QString>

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
    // The answer was larger than the call accepts; it was not read to its end.
    dataLengthExceedsMaximum = -1103,
    secureConnectionFailed = -1200,
    // The server's certificate is for another host, expired, or from an unknown authority.
    serverCertificateUntrusted = -1202,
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
    // The host a transport failure concerns (named in the user's message), when known.
    QString host;

    static BackendError url(UrlErrorCode code, QString description);
    static BackendError encoding(QString description);
    static BackendError http(int status, QString description);
    static BackendError decoding(QString description);
    // What a result holds before one is assigned.
    static BackendError noResult();

    bool isUrlError(UrlErrorCode which) const { return kind == Kind::url && code == int(which); }
    // No connection could be made or kept (time out, unknown or unreachable host, lost
    // connection, offline); callers show kConnectivityFailureMessage for these.
    bool isConnectivityFailure() const;
    // What the user is told about a transport failure, in the interface language: its own cause
    // for a certificate problem (naming the host), a connection closed before the answer and an
    // answer too large, kConnectivityFailureMessage for the other connectivity failures. Empty
    // for every other error, which the caller words.
    QString userMessage() const;
};

inline constexpr char kConnectivityFailureMessage[] =
    "Request timed out. Please check your internet connection and try again.";
inline constexpr char kHttpErrorDomain[] = "HTTP";

// A value of a backend call or the error it failed with.
template <typename T> using BackendResult = Result<T, BackendError>;

} // namespace quorvel
