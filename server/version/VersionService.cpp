/*
 * Parses version strings, reads each platform's release settings from dotted configuration keys,
 * and tells a client whether its version is older than the configured latest one. parse() splits a
 * version into numeric components and pre-release fields. compareVersions ranks two parsed
 * versions. check() validates the client's input and then calls compareVersions. fromMap uses the
 * same parser to reject a platform whose latest_version could not be compared.
 */
#include "version/VersionService.h"

#include "translation/ConfigValues.h"

#include <QRegularExpression>

namespace quorvel::server {

namespace {

// Applied after trimming and before the regex, so an over-long input never reaches the matcher.
constexpr qsizetype kMaxVersionLength = 64;

struct ParsedVersion {
    QStringList numbers;    // digit strings: no overflow however long
    QStringList preRelease; // empty for a release
};

std::optional<ParsedVersion> parse(const QString& raw) {
    // For "v1.2.0-beta.2+build.7", capture 1 is "1.2.0" and capture 2 is "beta.2"; the "+..." part
    // must be well formed but is never captured, so it cannot affect a comparison.
    static const QRegularExpression shape(QStringLiteral(
        "^[vV]?(\\d+(?:\\.\\d+)*)(?:-([0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*))?(?:\\+[0-9A-Za-z.-]+)?$"));
    const QString text = raw.trimmed();
    if (text.isEmpty() || text.size() > kMaxVersionLength)
        return std::nullopt;
    const QRegularExpressionMatch m = shape.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    ParsedVersion v;
    v.numbers = m.captured(1).split(u'.');
    // A version without "-" leaves preRelease empty, which is what marks it as a release.
    if (m.hasCaptured(2) && !m.captured(2).isEmpty())
        v.preRelease = m.captured(2).split(u'.');
    return v;
}

bool isNumeric(const QString& s) {
    return !s.isEmpty() && std::all_of(s.cbegin(), s.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// Stops at one character, so "000" becomes "0" rather than empty.
QString withoutLeadingZeros(QString digits) {
    while (digits.size() > 1 && digits.front() == u'0')
        digits.remove(0, 1);
    return digits;
}

// Digit strings of any length, compared as numbers.
int compareNumbers(const QString& x, const QString& y) {
    const QString a = withoutLeadingZeros(x);
    const QString b = withoutLeadingZeros(y);
    // With leading zeros gone, more digits means a larger number; equal lengths compare correctly
    // as text. For "0010" against "9", "10" is longer, so the result is 1.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

// Clamps to -1, 0 or 1, because QString::compare may return any magnitude.
int sign(int x) {
    return (x > 0) - (x < 0);
}

} // namespace

VersionConfig VersionConfig::fromMap(const QVariantMap& given, QString* error) {
    const QVariantMap values = config::normalized(given);
    // Platform names are 1 to 32 letters, digits, "_" or "-"; setting names are lower-case letters
    // and "_".
    static const QRegularExpression key(QStringLiteral("^version\\.([A-Za-z0-9_-]{1,32})\\.([a-z_]+)$"));
    VersionConfig c;
    // Keys outside "version." are skipped, so the same map can carry other sections.
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (!it.key().startsWith(QLatin1String("version.")))
            continue;
        const QRegularExpressionMatch m = key.match(it.key());
        if (!m.hasMatch()) {
            // Reading continues after an error, so later keys are still applied.
            config::fail(error, it.key(), QStringLiteral("expected version.<platform>.<setting>"));
            continue;
        }
        // Clients name their platform in any case ("macOS", "macos"); the table is kept in lower case.
        PlatformRelease& release = c.platforms[m.captured(1).toLower()];
        const QString field = m.captured(2);
        const QString value = it.value().toString().trimmed();
        if (field == QLatin1String("latest_version"))
            release.latestVersion = value;
        else if (field == QLatin1String("update_url"))
            release.updateUrl = value;
        else if (field == QLatin1String("release_notes"))
            release.releaseNotes = value;
        else if (field == QLatin1String("message"))
            release.message = value;
        else
            config::fail(error, it.key(), QStringLiteral("unknown setting"));
    }
    // An empty or malformed latest_version fails parse, so every platform that appears in the keys
    // needs a valid one.
    for (auto it = c.platforms.cbegin(); it != c.platforms.cend(); ++it) {
        if (!VersionService::isValidVersion(it->latestVersion))
            config::fail(error, QStringLiteral("version.%1.latest_version").arg(it.key()),
                         QStringLiteral("expected a version such as 1.2.0"));
    }
    return c;
}

// Optional fields are left out when empty, not sent as empty strings.
QJsonObject VersionCheckResult::dataJson() const {
    QJsonObject info{{QStringLiteral("current_version"), currentVersion},
                     {QStringLiteral("latest_version"), release.latestVersion},
                     {QStringLiteral("is_update_available"), isUpdateAvailable}};
    if (!release.updateUrl.isEmpty())
        info.insert(QStringLiteral("update_url"), release.updateUrl);
    if (!release.releaseNotes.isEmpty())
        info.insert(QStringLiteral("release_notes"), release.releaseNotes);
    QJsonObject data{{QStringLiteral("version_info"), info}};
    if (!release.message.isEmpty())
        data.insert(QStringLiteral("message"), release.message);
    return data;
}

bool VersionService::isValidVersion(const QString& version) {
    return parse(version).has_value();
}

// Missing components count as "0": "1.2" against "1.2.0" compares 1=1, 2=2, 0=0 and returns 0.
// "1.10" against "1.9" returns 1, because "10" is compared with "9" as a number.
std::optional<int> VersionService::compareVersions(const QString& a, const QString& b) {
    const std::optional<ParsedVersion> x = parse(a);
    const std::optional<ParsedVersion> y = parse(b);
    if (!x || !y)
        return std::nullopt;
    const qsizetype width = std::max(x->numbers.size(), y->numbers.size());
    for (qsizetype i = 0; i < width; ++i) {
        const int c = compareNumbers(x->numbers.value(i, QStringLiteral("0")),
                                     y->numbers.value(i, QStringLiteral("0")));
        if (c != 0)
            return sign(c);
    }
    // A release outranks its own pre-release: "1.0.0" against "1.0.0-rc.1" gives 1.
    if (x->preRelease.isEmpty() != y->preRelease.isEmpty())
        return x->preRelease.isEmpty() ? 1 : -1;
    for (qsizetype i = 0; i < std::min(x->preRelease.size(), y->preRelease.size()); ++i) {
        const QString& p = x->preRelease.at(i);
        const QString& q = y->preRelease.at(i);
        // A numeric field ranks below a word, so "1" against "alpha" gives -1; the regex allows
        // only ASCII in fields, so compare() orders words in ASCII order.
        const bool pn = isNumeric(p), qn = isNumeric(q);
        int c;
        if (pn && qn)
            c = compareNumbers(p, q);
        else if (pn != qn)
            c = pn ? -1 : 1;
        else
            c = p.compare(q);
        if (c != 0)
            return sign(c);
    }
    // When all shared fields are equal, the longer list is higher: "alpha" against "alpha.1" gives
    // -1.
    return sign(int(x->preRelease.size() - y->preRelease.size()));
}

VersionCheckResult VersionService::check(const QString& currentVersion, const QString& platform,
                                         const QString& /*buildNumber*/) const {
    VersionCheckResult r;
    // Lower-cased to match the table keys that fromMap builds.
    const QString name = platform.trimmed().toLower();
    // The version is checked first, so a bad version with an unknown platform is reported as
    // Invalid.
    if (!isValidVersion(currentVersion)) {
        r.outcome = Outcome::Invalid;
        r.message = QStringLiteral("current_version is not a version such as 1.2.0");
        return r;
    }
    const auto it = m_config.platforms.constFind(name);
    if (name.isEmpty() || it == m_config.platforms.cend()) {
        r.outcome = Outcome::NotFound;
        r.message = QStringLiteral("No release information for this platform");
        return r;
    }
    // Trimmed so the echoed current_version is the same text that parse accepted.
    r.currentVersion = currentVersion.trimmed();
    r.release = *it;
    // Current "1.2.0" against latest "1.3" gives -1, so an update is reported; a malformed
    // latestVersion yields nothing, and value_or(0) then reports no update.
    r.isUpdateAvailable = compareVersions(r.currentVersion, it->latestVersion).value_or(0) < 0;
    return r;
}

} // namespace quorvel::server
