#pragma once

#include "accounts/AuthenticationManager.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace quorvel {

// Composes the version check's debug lines: "[category] INFO: …" and "[category] ERROR: …".
struct VersionLogger {
    QString category;
    void info(const QString& text) const;
    void error(const QString& text) const;
};

struct VersionInfo {
    QString currentVersion;
    QString latestVersion;
    bool isUpdateAvailable = false;
    std::optional<QString> updateUrl;
    std::optional<QString> releaseNotes;

    // Nothing when a required field is missing or of the wrong type.
    static std::optional<VersionInfo> fromJson(const QJsonObject& object);
};

// Asks the backend at start whether a newer version exists for this platform. The backend
// decides; the answer is kept as observable state for the update prompt.
class VersionService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isUpdateAvailable READ isUpdateAvailable NOTIFY isUpdateAvailableChanged)

public:
    // This build's platform as the backend knows it.
    static QString platform() { return QStringLiteral("linux"); }

    struct Options {
        // Sends the check (no token).
        AuthenticationManager::Transport transport;
        std::optional<QString> version;
        std::optional<QString> buildNumber;
        // Opens an address in the browser; the default handler unless set.
        std::function<bool(const QUrl&)> openUrl;
    };

    explicit VersionService(Options options, QObject* parent = nullptr);

    bool isUpdateAvailable() const { return m_isUpdateAvailable; }
    const std::optional<VersionInfo>& updateInfo() const { return m_updateInfo; }
    const std::optional<QString>& updateMessage() const { return m_updateMessage; }
    const VersionLogger& logger() const { return m_logger; }

    QCoro::Task<> checkForUpdates();
    // Opens the update page; only an https address is opened. True when it was.
    bool openUpdateLink();

signals:
    // Published by every successful check, even with an unchanged value.
    void isUpdateAvailableChanged(bool available);

private:
    Options m_options;
    VersionLogger m_logger{QStringLiteral("VersionService")};
    bool m_isUpdateAvailable = false;
    std::optional<VersionInfo> m_updateInfo;
    std::optional<QString> m_updateMessage;
};

} // namespace quorvel
