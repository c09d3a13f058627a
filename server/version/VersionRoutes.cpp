/*
 * Registers the version-check route: it reads a JSON body, checks its three string fields and
 * answers with whatever VersionService::check decides.
 */
#include "version/VersionRoutes.h"

#include "core/JsonInput.h"
#include "http/HttpFrontend.h"
#include "http/ServiceAnswer.h"
#include "version/VersionService.h"

namespace quorvel::server {

// The handler captures service by reference, so the VersionService must outlive the routes
// registered on http.
void registerVersionRoutes(HttpFrontend& http, const QString& prefix, const VersionService& service) {
    http.addRoute("POST", prefix + QStringLiteral("/version/check"),
                  [&service](const HttpRequest& request, const ResponderPtr& responder) {
                      QString error;
                      const auto body = parseJsonObject(request.body, &error);
                      QString current, platform, build;
                      // Each field is capped at 64 characters and build_number may be absent; the
                      // first failed check leaves its message in error, which is sent back as
                      // Invalid.
                      if (!body ||
                          !requireString(*body, QStringLiteral("current_version"), 64, &current, &error) ||
                          !requireString(*body, QStringLiteral("platform"), 64, &platform, &error) ||
                          !optionalString(*body, QStringLiteral("build_number"), 64, &build, &error)) {
                          responder->send(serviceAnswer(Outcome::Invalid, error));
                          return;
                      }
                      // The outcome from check (Ok, Invalid or NotFound) is passed through as it
                      // is.
                      responder->send(serviceAnswer(service.check(current, platform, build)));
                  });
}

} // namespace quorvel::server
