#include "core/Log.h"

#include <QDateTime>
#include <QJsonDocument>

#include <atomic>
#include <cstdio>
#include <cstdlib>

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

void routeQtMessagesToLog() {
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        QString level = QStringLiteral("info");
        if (type == QtWarningMsg)
            level = QStringLiteral("warning");
        else if (type == QtCriticalMsg || type == QtFatalMsg)
            level = QStringLiteral("error");
        else if (type == QtDebugMsg)
            level = QStringLiteral("debug");
        QJsonObject fields{{QStringLiteral("message"), message}};
        if (context.category && qstrcmp(context.category, "default") != 0)
            fields.insert(QStringLiteral("category"), QString::fromLatin1(context.category));
        logEvent(level, QStringLiteral("qt_message"), fields);
        if (type == QtFatalMsg)
            std::abort();
    });
}

} // namespace quorvel::server
