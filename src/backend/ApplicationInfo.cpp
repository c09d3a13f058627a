/*
 * Builds ApplicationInfo from build-time macros and QSysInfo, and formats it as the User-Agent
 * text sent to the backend.
 */
#include "backend/ApplicationInfo.h"

#include <QSysInfo>

namespace quorvel {

// A macro that is not defined leaves its optional empty, which userAgent replaces with a default.
ApplicationInfo ApplicationInfo::current() {
    ApplicationInfo info;
#ifdef QUORVEL_APP_VERSION
    info.version = QStringLiteral(QUORVEL_APP_VERSION);
#endif
#ifdef QUORVEL_BUILD_NUMBER
    info.buildNumber = QStringLiteral(QUORVEL_BUILD_NUMBER);
#endif
#ifdef Q_OS_LINUX
    info.systemName = QStringLiteral("Linux");
#else
    info.systemName = QSysInfo::productType();
#endif
    info.systemVersion = QSysInfo::prettyProductName() + QLatin1Char(' ') + QSysInfo::kernelVersion();
    return info;
}

QString ApplicationInfo::userAgent() const {
    // Example with neither macro defined, on Linux: "Quorvel/1.0.0 (Linux <pretty name> <kernel>;
    // build 1)".
    return QStringLiteral("Quorvel/") + version.value_or(QStringLiteral("1.0.0")) + QStringLiteral(" (") +
           systemName + QLatin1Char(' ') + systemVersion + QStringLiteral("; build ") +
           buildNumber.value_or(QStringLiteral("1")) + QLatin1Char(')');
}

} // namespace quorvel
