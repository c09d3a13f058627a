#pragma once

#include <QString>

namespace quorvel::server {

class AccessGate;
class HttpFrontend;
class TranslationService;

// POST <prefix>/translation/translate, for signed-in users.
void registerTranslationRoutes(HttpFrontend& http, const QString& prefix, TranslationService& service,
                               const AccessGate& gate);

} // namespace quorvel::server
