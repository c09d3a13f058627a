/*
 * The factories give each kind its domain and code and leave the host empty, to be filled by
 * whoever knows it. isConnectivityFailure and userMessage both look only at url-kind errors and
 * read their code as a UrlErrorCode, so every other kind is never a connectivity failure and has
 * an empty user message.
 */
#include "backend/BackendError.h"

#include "base/TextHelpers.h"

namespace quorvel {

BackendError BackendError::url(UrlErrorCode code, QString description) {
    return {Kind::url, QStringLiteral("URL"), int(code), std::move(description), {}};
}

BackendError BackendError::encoding(QString description) {
    return {Kind::encoding, QStringLiteral("Encoding"), 0, std::move(description), {}};
}

BackendError BackendError::http(int status, QString description) {
    return {Kind::http, QString::fromLatin1(kHttpErrorDomain), status, std::move(description), {}};
}

BackendError BackendError::decoding(QString description) {
    return {Kind::decoding, QStringLiteral("Decoding"), 0, std::move(description), {}};
}

// A url error with code unknown (-1).
BackendError BackendError::noResult() {
    return url(UrlErrorCode::unknown, QStringLiteral("No result"));
}

bool BackendError::isConnectivityFailure() const {
    if (kind != Kind::url)
        return false;
    // Any other url code, such as cancelled (-999) or badUrl (-1000), is not a connectivity
    // failure.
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

QString BackendError::userMessage() const {
    if (kind != Kind::url)
        return {};
    const QString& where = host;
    switch (UrlErrorCode(code)) {
    case UrlErrorCode::serverCertificateUntrusted:
        return localizedText(QStringLiteral("The certificate of %1 is not valid for it or not trusted."))
            .arg(where);
    case UrlErrorCode::secureConnectionFailed:
        return localizedText(QStringLiteral("A secure connection to %1 could not be made.")).arg(where);
    // Although a connectivity failure, a lost connection gets its own message naming the host,
    // because this case comes before default.
    case UrlErrorCode::networkConnectionLost:
        return localizedText(QStringLiteral("%1 closed the connection before answering.")).arg(where);
    case UrlErrorCode::dataLengthExceedsMaximum:
        return localizedText(QStringLiteral("The answer from %1 was larger than expected and was not read."))
            .arg(where);
    default:
        // This leaves timedOut, cannotFindHost, cannotConnectToHost and notConnectedToInternet
        // with the shared message; every other code gets an empty text.
        return isConnectivityFailure() ? localizedText(QString::fromLatin1(kConnectivityFailureMessage))
                                       : QString();
    }
}

} // namespace quorvel
