#pragma once

#include <QString>

namespace quorvel::server {

class AccessGate;
class HttpFrontend;
class SummaryService;

// POST <prefix>/ai/generate: signed requests of signed-in users. Refusals at the door are plain text,
// the summary's own outcome is an envelope.
void registerSummaryRoutes(HttpFrontend& http, const QString& prefix, SummaryService& service,
                           const AccessGate& gate);

} // namespace quorvel::server
