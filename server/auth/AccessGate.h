#pragma once

#include "auth/UserStore.h"
#include "http/HttpTypes.h"
#include "http/ServiceAnswer.h"

#include <optional>

namespace quorvel::server {

class AuthService;

// The refusals of the gate, for handlers that check on their own.
HttpResponse notSignedIn(RefusalStyle style = RefusalStyle::Envelope);
HttpResponse storageUnavailable(RefusalStyle style = RefusalStyle::Envelope);

// The signed-in user of the request. Otherwise the refusal is answered here, in the route's style:
// 401 "Unauthorized" without a valid token, 503 "Service temporarily unavailable" when storage fails.
std::optional<UserRecord> requireSignedInUser(AuthService& auth, const HttpRequest& request,
                                              const ResponderPtr& responder,
                                              RefusalStyle style = RefusalStyle::Envelope);

// The checks at the door of the service routes. Each one answers its own refusal, so a handler reads
// "if (!gate.signedInUser(request, responder)) return;".
class AccessGate {
public:
    AccessGate(AuthService& auth, QByteArray signingKey, qint64 maxSkewSeconds);

    std::optional<UserRecord> signedInUser(const HttpRequest& request, const ResponderPtr& responder,
                                           RefusalStyle style = RefusalStyle::Envelope) const {
        return requireSignedInUser(m_auth, request, responder, style);
    }
    // Whether the request carries a valid signature (X-Timestamp, X-Client-ID, X-Hash); a refusal is
    // answered in plain text.
    bool signedRequest(const HttpRequest& request, const ResponderPtr& responder) const;

private:
    AuthService& m_auth;
    QByteArray m_signingKey;
    qint64 m_maxSkewSeconds;
};

} // namespace quorvel::server
