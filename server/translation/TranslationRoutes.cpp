/*
 * Registers the translation endpoint. Each request is checked for a signed-in user, its JSON
 * fields are read and bounded, and the text goes to TranslationService, whose result becomes the
 * answer.
 */
#include "translation/TranslationRoutes.h"

#include "auth/AccessGate.h"
#include "core/JsonInput.h"
#include "http/HttpFrontend.h"
#include "http/ServiceAnswer.h"
#include "translation/TranslationService.h"

namespace quorvel::server {

namespace {

// The size limit given to requireString for the text field; the language codes get 32.
constexpr int kMaxTextBytes = 1 << 20;

} // namespace

void registerTranslationRoutes(HttpFrontend& http, const QString& prefix, TranslationService& service,
                               const AccessGate& gate) {
    http.addRoute(
        "POST", prefix + QStringLiteral("/translation/translate"),
        [&service, &gate](const HttpRequest& request, const ResponderPtr& responder) {
            // On a false result the handler stops without answering itself; the gate has the
            // responder.
            if (!gate.signedInUser(request, responder))
                return;
            QString error;
            const auto body = parseJsonObject(request.body, &error);
            QString text, target, source;
            // Checks run in order and stop at the first failure, whose message is in error;
            // source_language may be absent.
            if (!body || !requireString(*body, QStringLiteral("text"), kMaxTextBytes, &text, &error) ||
                !requireString(*body, QStringLiteral("target_language"), 32, &target, &error) ||
                !optionalString(*body, QStringLiteral("source_language"), 32, &source, &error)) {
                responder->send(serviceAnswer(Outcome::Invalid, error));
                return;
            }
            // With the service as context, the continuation runs in the service's thread.
            service.translate(text, source, target).then(&service, [responder](TranslationResult r) {
                responder->send(serviceAnswer(r));
            });
        });
}

} // namespace quorvel::server
