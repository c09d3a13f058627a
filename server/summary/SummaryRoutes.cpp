/*
 * Registers the one HTTP route that turns a JSON generate request into a summary. The access gate
 * first checks the signature and the signed-in user. Then parseGenerateRequest validates the body,
 * and only a valid request reaches SummaryService::generate. That future's continuation runs in
 * the service's context and sends the result envelope through the responder. A gate refusal sends
 * its own answer before the body is read.
 */
#include "summary/SummaryRoutes.h"

#include "auth/AccessGate.h"
#include "core/JsonInput.h"
#include "http/HttpFrontend.h"
#include "http/ServiceAnswer.h"
#include "summary/SummaryService.h"

#include <limits>
#include <optional>

namespace quorvel::server {

namespace {

// Keeps only what the service needs: the stream flag is validated but not stored.
struct GenerateRequest {
    QString prompt;
    std::optional<qint64> maxOutputTokens;
};

// The body of a generate call: prompt, and the optional stream flag and output-token limit.
std::optional<GenerateRequest> parseGenerateRequest(const QByteArray& bytes, QString* error) {
    const auto body = parseJsonObject(bytes, error);
    GenerateRequest request;
    // A missing or non-string prompt fails here. The length bound is int's maximum, so long
    // prompts are left to the service's byte limit.
    if (!body || !requireString(*body, QStringLiteral("prompt"), std::numeric_limits<int>::max(),
                                &request.prompt, error))
        return std::nullopt;
    const QJsonValue stream = body->value(QStringLiteral("stream"));
    if (!stream.isUndefined() && !stream.isNull() && !stream.isBool()) {
        *error = QStringLiteral("Field stream must be a boolean");
        return std::nullopt;
    }
    const QJsonValue limit = body->value(QStringLiteral("maxOutputTokens"));
    // Absent and null both leave the limit unset. JSON numbers arrive as doubles, so 12 passes,
    // 12.5 fails the round trip through qint64, and "12" fails isDouble. Zero and negative values
    // pass here and are refused by the service.
    if (!limit.isUndefined() && !limit.isNull()) {
        const double value = limit.toDouble();
        if (!limit.isDouble() || value != double(qint64(value))) {
            *error = QStringLiteral("Field maxOutputTokens must be an integer");
            return std::nullopt;
        }
        request.maxOutputTokens = qint64(value);
    }
    return request;
}

} // namespace

void registerSummaryRoutes(HttpFrontend& http, const QString& prefix, SummaryService& service,
                           const AccessGate& gate) {
    http.addRoute("POST", prefix + QStringLiteral("/ai/generate"),
                  [&service, &gate](const HttpRequest& request, const ResponderPtr& responder) {
                      // Each check sends its own refusal through the responder when it fails, so
                      // the handler only returns.
                      if (!gate.signedRequest(request, responder) ||
                          !gate.signedInUser(request, responder, RefusalStyle::PlainText))
                          return;
                      QString error;
                      const auto generate = parseGenerateRequest(request.body, &error);
                      if (!generate) {
                          responder->send(serviceAnswer(Outcome::Invalid, error));
                          return;
                      }
                      // The responder is captured by value, because the continuation runs after
                      // this handler has returned.
                      service.generate(generate->prompt, generate->maxOutputTokens)
                          .then(&service,
                                [responder](SummaryResult r) { responder->send(serviceAnswer(r)); });
                  });
}

} // namespace quorvel::server
