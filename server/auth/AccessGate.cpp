/*
 * Helpers and a gate that answer a refusal themselves, so a handler only has to return.
 * requireSignedInUser asks AuthService to authenticate the request, sends 401 when no user comes
 * back, and sends 503 when the lookup throws DatabaseError. The gate's signedRequest builds the
 * signature input from the method, the path and three headers, and checks it against the current
 * time and the allowed skew. On failure it logs the reason and sends a plain-text refusal. A value
 * or true means nothing has been sent yet; nullopt or false means the responder has already
 * answered.
 */
#include "auth/AccessGate.h"

#include "auth/AuthService.h"
#include "auth/RequestSignature.h"
#include "core/Database.h"
#include "core/Log.h"

#include <QDateTime>

namespace quorvel::server {

HttpResponse notSignedIn(RefusalStyle style) {
    return refusal(Outcome::Unauthorized, QStringLiteral("Unauthorized"), style);
}

HttpResponse storageUnavailable(RefusalStyle style) {
    return refusal(Outcome::Unavailable, QStringLiteral("Service temporarily unavailable"), style);
}

std::optional<UserRecord> requireSignedInUser(AuthService& auth, const HttpRequest& request,
                                              const ResponderPtr& responder, RefusalStyle style) {
    // A DatabaseError from the token lookup is answered here as 503 and never reaches the route
    // handler.
    try {
        if (auto user = auth.authenticate(request))
            return user;
        responder->send(notSignedIn(style));
    } catch (const DatabaseError&) {
        responder->send(storageUnavailable(style));
    }
    return std::nullopt;
}

AccessGate::AccessGate(AuthService& auth, QByteArray signingKey, qint64 maxSkewSeconds)
    : m_auth(auth)
    , m_signingKey(std::move(signingKey))
    , m_maxSkewSeconds(maxSkewSeconds) {}

bool AccessGate::signedRequest(const HttpRequest& request, const ResponderPtr& responder) const {
    // The method and path are part of the signed input, so a valid signature cannot be replayed on
    // another route.
    const SignatureInput input{request.method, request.path, request.header("x-timestamp"),
                               request.header("x-client-id"), request.header("x-hash")};
    const SignatureStatus status =
        checkSignature(input, m_signingKey, QDateTime::currentSecsSinceEpoch(), m_maxSkewSeconds);
    if (status == SignatureStatus::Valid)
        return true;
    // Each failing status maps to its own refusal; the reason is logged, and the refusal text is
    // what the client receives.
    const Refusal why = signatureRefusal(status);
    logInfo(QStringLiteral("signature_refused"), {{QStringLiteral("reason"), why.reason}});
    responder->send(refusal(why, RefusalStyle::PlainText));
    return false;
}

} // namespace quorvel::server
