#include "backend/BackendError.h"

namespace quorvel {

BackendError BackendError::url(UrlErrorCode code, QString description) {
    return {Kind::url, QStringLiteral("URL"), int(code), std::move(description)};
}

BackendError BackendError::encoding(QString description) {
    return {Kind::encoding, QStringLiteral("Encoding"), 0, std::move(description)};
}

BackendError BackendError::http(int status, QString description) {
    return {Kind::http, QString::fromLatin1(kHttpErrorDomain), status, std::move(description)};
}

BackendError BackendError::decoding(QString description) {
    return {Kind::decoding, QStringLiteral("Decoding"), 0, std::move(description)};
}

BackendError BackendError::noResult() {
    return url(UrlErrorCode::unknown, QStringLiteral("No result"));
}

bool BackendError::isConnectivityFailure() const {
    if (kind != Kind::url)
        return false;
    switch (UrlErrorCode(code)) {
    case UrlErrorCode::timedOut:
    case UrlErrorCode::cannotFindHost:
    case UrlErrorCode::cannotConnectToHost:
    case UrlErrorCode::networkConnectionLost:
    case UrlErrorCode::notConnectedToInternet:
        return true;
    default:
        return false;
    }
}

} // namespace quorvel
