/*
 * Asks the backend whether a newer app version exists and opens its update page. checkForUpdates
 * posts the current version, platform and optional build number to /version/check through the
 * injected transport. It parses the envelope's version info with VersionInfo::fromJson and, on
 * success, stores the info, emits isUpdateAvailableChanged and logs each step through
 * VersionLogger. openUpdateLink later reads the stored URL and opens it only when it is an https
 * address with a host.
 */
#include "app/VersionService.h"

#include "base/DebugLog.h"

#include <QDesktopServices>
#include <QPointer>

namespace quorvel {

void VersionLogger::info(const QString& text) const {
    // Log lines take the form "[category] INFO: text"; error uses the same form with ERROR.
    debugLog(QStringLiteral("[") + category + QStringLiteral("] INFO: ") + text);
}

void VersionLogger::error(const QString& text) const {
    debugLog(QStringLiteral("[") + category + QStringLiteral("] ERROR: ") + text);
}

std::optional<VersionInfo> VersionInfo::fromJson(const QJsonObject& object) {
    // The backend client hands keys over in camel case; a raw answer has them in snake case.
    const auto field = [&object](const char* camel, const char* snake) {
        const QJsonValue value = object.value(QLatin1String(camel));
        return value.isUndefined() ? object.value(QLatin1String(snake)) : value;
    };
    const QJsonValue current = field("currentVersion", "current_version");
    const QJsonValue latest = field("latestVersion", "latest_version");
    const QJsonValue available = field("isUpdateAvailable", "is_update_available");
    // The three required fields must have these JSON types; a version sent as a number fails the
    // whole parse.
    if (!current.isString() || !latest.isString() || !available.isBool())
        return std::nullopt;
    VersionInfo info{current.toString(), latest.toString(), available.toBool(), std::nullopt, std::nullopt};
    const QJsonValue url = field("updateUrl", "update_url");
    // The URL and the notes are optional, and a value of the wrong type is ignored rather than
    // rejected.
    if (url.isString())
        info.updateUrl = url.toString();
    const QJsonValue notes = field("releaseNotes", "release_notes");
    if (notes.isString())
        info.releaseNotes = notes.toString();
    return info;
}

VersionService::VersionService(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options)) {
    // Without an injected opener, the desktop's default handler is used.
    if (!m_options.openUrl)
        m_options.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

QCoro::Task<> VersionService::checkForUpdates() {
    // No request is sent without a current version.
    if (!m_options.version) {
        m_logger.error(QStringLiteral("Unable to get current app version"));
        co_return;
    }
    const QString version = *m_options.version;
    const std::optional<QString> build = m_options.buildNumber;
    m_logger.info(QStringLiteral("Startup version check - current version: ") + version +
                  QStringLiteral(", platform: ") + platform() + QStringLiteral(", build number: ") +
                  build.value_or(QStringLiteral("N/A")));
    QJsonObject body{{QStringLiteral("current_version"), version}, {QStringLiteral("platform"), platform()}};
    if (build)
        body.insert(QStringLiteral("build_number"), *build);
    // The service can be destroyed while the request is awaited; this guard stops the coroutine
    // from touching freed members.
    QPointer<VersionService> self(this);
    QCoro::Task<AccountOutcome<AuthenticationManager::Envelope>> request =
        m_options.transport(QByteArrayLiteral("POST"), QStringLiteral("/version/check"), body, false);
    const AccountOutcome<AuthenticationManager::Envelope> answer = co_await request;
    if (!self)
        co_return;
    if (!answer) {
        m_logger.error(QStringLiteral("Startup version check failed: ") + answer.error.description);
        co_return;
    }
    const AuthenticationManager::Envelope& envelope = *answer.value;
    m_logger.info(QStringLiteral("Version check response - code: ") + QString::number(envelope.code) +
                  QStringLiteral(", message: ") + envelope.message.value_or(QStringLiteral("None")));
    std::optional<VersionInfo> info;
    // The version info object may arrive under either key spelling; anything other than an object
    // leaves info empty.
    if (envelope.data) {
        const QJsonObject data = *envelope.data;
        QJsonValue versionInfo = data.value(QStringLiteral("versionInfo"));
        if (versionInfo.isUndefined())
            versionInfo = data.value(QStringLiteral("version_info"));
        if (versionInfo.isObject())
            info = VersionInfo::fromJson(versionInfo.toObject());
    }
    // Both a 200 code and parsable info are required; on failure the stored update state stays as
    // it was.
    if (envelope.code != 200 || !info) {
        m_logger.error(QStringLiteral("Version check failed - invalid response: code=") +
                       QString::number(envelope.code) + QStringLiteral(", message=") +
                       envelope.message.value_or(QStringLiteral("Unknown error")));
        co_return;
    }
    const auto yesNo = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    m_logger.info(QStringLiteral("Version info - latest version: ") + info->latestVersion +
                  QStringLiteral(", needs update: ") + yesNo(info->isUpdateAvailable));
    // data is present here because info is only set from it; a message that is not a string is
    // stored as none.
    const QJsonValue message = envelope.data->value(QStringLiteral("message"));
    m_updateInfo = info;
    m_updateMessage = message.isString() ? std::optional<QString>(message.toString()) : std::nullopt;
    m_isUpdateAvailable = info->isUpdateAvailable;
    // The signal fires on every successful check, even when the value has not changed.
    emit isUpdateAvailableChanged(m_isUpdateAvailable);
    m_logger.info(QStringLiteral("Version check completed: update available=") + yesNo(m_isUpdateAvailable));
    if (m_isUpdateAvailable)
        m_logger.info(QStringLiteral("New version found: ") + info->latestVersion);
}

bool VersionService::openUpdateLink() {
    // StrictMode parsing makes a malformed address invalid instead of correcting it leniently.
    const QUrl url =
        m_updateInfo && m_updateInfo->updateUrl ? QUrl(*m_updateInfo->updateUrl, QUrl::StrictMode) : QUrl();
    // Only a web page: a tampered answer must not make the desktop open a local file or hand an
    // address to some other registered program.
    if (!url.isValid() || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 ||
        url.host().isEmpty()) {
        m_logger.error(QStringLiteral("Unable to open App Store: invalid update URL"));
        return false;
    }
    m_options.openUrl(url);
    m_logger.info(QStringLiteral("Opened App Store update link"));
    return true;
}

} // namespace quorvel
