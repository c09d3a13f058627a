#include "core/Log.h"

#include <QDateTime>
#include <QJsonDocument>

#include <atomic>
#include <cstdio>

namespace quorvel::server {

namespace {
std::atomic<bool> g_requestLogging{true};
}

void setRequestLogging(bool enabled) {
    g_requestLogging = enabled;
}
bool requestLoggingEnabled() {
    return g_requestLogging;
}

void logEvent(const QString& level, const QString& event, QJsonObject fields) {
    fields.insert(QStringLiteral("ts"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    fields.insert(QStringLiteral("level"), level);
    fields.insert(QStringLiteral("event"), event);
    QByteArray line = QJsonDocument(fields).toJson(QJsonDocument::Compact);
    line.append('\n');
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace quorvel::server
