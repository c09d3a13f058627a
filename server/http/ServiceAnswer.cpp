#include "http/ServiceAnswer.h"

namespace quorvel::server {

int envelopeCode(Outcome outcome) {
    switch (outcome) {
    case Outcome::Ok:
        return 200;
    case Outcome::Invalid:
        return 400;
    case Outcome::Unauthorized:
        return 401;
    case Outcome::Forbidden:
        return 403;
    case Outcome::NotFound:
        return 404;
    case Outcome::TooLarge:
        return 413;
    case Outcome::Throttled:
        return 429;
    case Outcome::UpstreamFailed:
        return 502;
    case Outcome::Unavailable:
        return 503;
    case Outcome::TimedOut:
        return 504;
    }
    return 500;
}

HttpResponse serviceAnswer(Outcome outcome, const QString& message, const QJsonObject& data) {
    if (outcome == Outcome::Ok)
        return HttpResponse::envelope(envelopeCode(outcome), message, data);
    return HttpResponse::envelope(envelopeCode(outcome), message);
}

HttpResponse refusal(Outcome outcome, const QString& message, RefusalStyle style) {
    const int status = envelopeCode(outcome);
    if (style == RefusalStyle::PlainText)
        return HttpResponse::text(message.toUtf8(), status);
    return HttpResponse::error(status, message);
}

} // namespace quorvel::server
