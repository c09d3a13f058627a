#pragma once

#include "core/Outcome.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace quorvel::server {

// What the service announces for one platform.
struct PlatformRelease {
    QString latestVersion; // version.<platform>.latest_version
    QString updateUrl;     // version.<platform>.update_url
    QString releaseNotes;  // version.<platform>.release_notes
    QString message;       // version.<platform>.message (shown by the client instead of its default text)
};

struct VersionConfig {
    QHash<QString, PlatformRelease> platforms; // by lower-case platform name, e.g. "macos", "linux"

    // Reads every version.<platform>.* key; a platform without a valid latest_version is an error.
    static VersionConfig fromMap(const QVariantMap& values, QString* error = nullptr);
};

// Ok, Invalid (malformed version or platform), NotFound (no release configured for the platform).
struct VersionCheckResult {
    Outcome outcome = Outcome::Ok;
    QString message = QStringLiteral("ok");
    QString currentVersion;
    PlatformRelease release;
    bool isUpdateAvailable = false;

    bool ok() const { return outcome == Outcome::Ok; }
    // {"version_info": {current_version, latest_version, is_update_available, update_url?, release_notes?},
    //  "message"?}; meaningful only when ok().
    QJsonObject dataJson() const;
};

// Version comparison: dotted numeric components compared as numbers, a missing component counts as 0
// (1.2 == 1.2.0); a pre-release ("-beta.2") ranks below the same version without one; two pre-releases
// compare field by field, numbers numerically and below words, words in ASCII order, a shorter list of
// fields below a longer one that starts the same; build metadata ("+...") and a leading "v" are ignored.
class VersionService {
public:
    explicit VersionService(VersionConfig config)
        : m_config(std::move(config)) {}

    // Thread-safe and cheap; buildNumber is accepted but does not take part in the decision.
    VersionCheckResult check(const QString& currentVersion, const QString& platform,
                             const QString& buildNumber = {}) const;

    static bool isValidVersion(const QString& version);
    // <0, 0, >0 like strcmp; nothing when either side is malformed.
    static std::optional<int> compareVersions(const QString& a, const QString& b);

    const VersionConfig& config() const { return m_config; }

private:
    VersionConfig m_config;
};

} // namespace quorvel::server
