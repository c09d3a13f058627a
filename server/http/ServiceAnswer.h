#pragma once

#include "core/Outcome.h"
#include "http/HttpTypes.h"

#include <QJsonObject>

namespace quorvel::server {

// The one place where service outcomes become wire answers. The envelope code reuses the HTTP number
// of the outcome (400, 401, 403, 404, 413, 429, 502, 503, 504), as the application expects.
int envelopeCode(Outcome outcome);

// How a route answers a refusal that comes before its service is reached: JSON routes with an
// envelope, the signed summary route with a short plain text (what its clients show as the error).
enum class RefusalStyle { Envelope, PlainText };

// A service's answer: HTTP 200 with the outcome in the envelope; data only when the outcome is Ok.
HttpResponse serviceAnswer(Outcome outcome, const QString& message, const QJsonObject& data = {});

template <typename Result> HttpResponse serviceAnswer(const Result& result) {
    return result.ok() ? serviceAnswer(result.outcome, result.message, result.dataJson())
                       : serviceAnswer(result.outcome, result.message);
}

// A refusal at the door (no valid token, storage down): the HTTP status carries the outcome too.
HttpResponse refusal(Outcome outcome, const QString& message, RefusalStyle style = RefusalStyle::Envelope);
inline HttpResponse refusal(const Refusal& r, RefusalStyle style = RefusalStyle::Envelope) {
    return refusal(r.outcome, r.reason, style);
}

} // namespace quorvel::server
