#pragma once

#include <QString>

namespace quorvel::server {

class HttpFrontend;
class VersionService;

// POST <prefix>/version/check: open to everybody, answered from the configured releases.
void registerVersionRoutes(HttpFrontend& http, const QString& prefix, const VersionService& service);

} // namespace quorvel::server
