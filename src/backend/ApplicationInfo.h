#pragma once

#include <QString>

#include <optional>

namespace quorvel {

// What the application says about itself in its User-Agent.
struct ApplicationInfo {
    // Unknown values fall back to "1.0.0" and "1".
    std::optional<QString> version;
    std::optional<QString> buildNumber;
    // The operating system's name and its human-readable version text.
    QString systemName;
    QString systemVersion;

    // This build on this machine: the project version, the build number given at configure time
    // (QUORVEL_BUILD_NUMBER) if any; on Linux "Linux" and the distribution's pretty name with the
    // kernel release.
    static ApplicationInfo current();

    // "Quorvel/<version> (<system> <system version>; build <build>)".
    QString userAgent() const;
};

} // namespace quorvel
