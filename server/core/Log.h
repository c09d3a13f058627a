#pragma once

#include <QJsonObject>
#include <QString>

namespace quorvel::server {

// One JSON object per line on standard error. Callers pass only non-secret fields.
void logEvent(const QString& level, const QString& event, QJsonObject fields = {});
inline void logInfo(const QString& event, QJsonObject fields = {}) {
    logEvent(QStringLiteral("info"), event, std::move(fields));
}
inline void logWarning(const QString& event, QJsonObject fields = {}) {
    logEvent(QStringLiteral("warning"), event, std::move(fields));
}
inline void logError(const QString& event, QJsonObject fields = {}) {
    logEvent(QStringLiteral("error"), event, std::move(fields));
}
// Sends Qt's own messages (TLS, network, SQL drivers) through logEvent too, so standard error
// carries nothing but JSON lines.
void routeQtMessagesToLog();
// Suppresses per-request lines (benchmarks); warnings and errors still go out.
void setRequestLogging(bool enabled);
bool requestLoggingEnabled();

} // namespace quorvel::server
