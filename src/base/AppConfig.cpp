/*
 * Builds the application's configuration from built-in defaults, then overrides each known key
 * from the process environment or an INI file. A single table pairs every key with its file key,
 * environment variable, secrecy flag and a parser that validates the text and writes one AppConfig
 * field. load walks that table, tries each source from the highest down and records every refusal
 * in problems. Page addresses nobody set are derived last from the backend URL, so they follow
 * whichever backend was chosen. Service addresses obey one rule: HTTPS to any host, plain HTTP
 * only to this machine.
 */
#include "base/AppConfig.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>

#include <cmath>
#include <functional>
#include <optional>

namespace quorvel {

namespace {

const QString kBuiltInBackendUrl = QStringLiteral("https://api.quorvel.app/api/v1");
const QString kBuiltInHubEndpoint = QStringLiteral("https://huggingface.co");
const QString kBuiltInModelRepository = QStringLiteral("ggerganov/whisper.cpp");
const QString kBuiltInGoogleAuthorization = QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth");
const QString kBuiltInGoogleToken = QStringLiteral("https://oauth2.googleapis.com/token");
// Upper bound checked by parseSpeed; its refusal text states the same 1000.
constexpr double kMaxFakeMicrophoneSpeed = 1000.0;

// One text a source gave for a key, with the words used to name that source in a problem.
struct Candidate {
    QString text;
    QString source;
};

// Reads one key: the candidates from the highest source down; returns whether the value was taken.
using Parser = std::function<bool(AppConfig& config, const QString& text, QString* reason)>;

// One table row: the INI key, the environment variable, whether a refused value must be kept out
// of problems, and the parser that validates the text and stores it.
struct Key {
    const char* fileKey;
    const char* environmentName;
    bool secret;
    Parser parse;
};

// Parses the trimmed text strictly and refuses it when the host is empty or there is a query,
// fragment or user info, then applies the local-only HTTP rule. Both refusals write *reason, so
// the pointer must not be null.
std::optional<QUrl> parseServiceUrl(const QString& text, QString* reason) {
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.hasQuery() || url.hasFragment() ||
        !url.userInfo().isEmpty()) {
        *reason = QStringLiteral("not a web address");
        return std::nullopt;
    }
    if (!isAcceptableServiceUrl(url)) {
        *reason = QStringLiteral("plain HTTP is accepted only for this machine (localhost, 127.0.0.1, ::1)");
        return std::nullopt;
    }
    return url;
}

Parser urlField(QUrl AppConfig::*field, bool stripTrailingSlash = false) {
    return [field, stripTrailingSlash](AppConfig& config, const QString& text, QString* reason) {
        std::optional<QUrl> url = parseServiceUrl(text, reason);
        if (!url)
            return false;
        if (stripTrailingSlash) {
            QString path = url->path();
            while (path.endsWith(QLatin1Char('/')))
                path.chop(1);
            url->setPath(path);
        }
        config.*field = *url;
        return true;
    };
}

// Only "~" alone or a leading "~/" is expanded: "~/data" with home /home/u gives "/home/u/data",
// while "~user/x" and "a/~/b" stay unchanged.
QString expandHome(const QString& path) {
    if (path == QLatin1String("~"))
        return QDir::homePath();
    if (path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

// Takes the text as it is, untrimmed and even empty when it comes from the file; never fails.
Parser textField(QString AppConfig::*field) {
    return [field](AppConfig& config, const QString& text, QString*) {
        config.*field = text;
        return true;
    };
}

// Trims and expands a leading tilde, and always succeeds; nothing checks that the path exists.
Parser pathField(QString AppConfig::*field) {
    return [field](AppConfig& config, const QString& text, QString*) {
        config.*field = expandHome(text.trimmed());
        return true;
    };
}

// Accepts a finite number in (0, 1000]: "2.5" passes, while "0", "-1", "inf" and "1001" are
// refused. On refusal the field keeps its earlier value.
bool parseSpeed(AppConfig& config, const QString& text, QString* reason) {
    bool ok = false;
    const double speed = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(speed) || speed <= 0.0 || speed > kMaxFakeMicrophoneSpeed) {
        *reason = QStringLiteral("a number above 0 and at most 1000 is expected");
        return false;
    }
    config.fakeMicrophoneSpeed = speed;
    return true;
}

// The match ignores case and the lower-cased form is stored, so "AVX2" becomes "avx2".
bool parseCpuLevel(AppConfig& config, const QString& text, QString* reason) {
    const QString level = text.trimmed().toLower();
    if (level != QLatin1String("generic") && level != QLatin1String("avx2") &&
        level != QLatin1String("avx512")) {
        *reason = QStringLiteral("one of generic, avx2, avx512 is expected");
        return false;
    }
    config.cpuLevel = level;
    return true;
}

// Writes the debug flag, the only field using this parser. Both word lists are matched after
// lower-casing, so "Yes" and "OFF" are accepted.
bool parseSwitch(AppConfig& config, const QString& text, QString* reason) {
    const QString value = text.trimmed().toLower();
    if (value == QLatin1String("1") || value == QLatin1String("true") || value == QLatin1String("yes") ||
        value == QLatin1String("on")) {
        config.debug = true;
        return true;
    }
    if (value == QLatin1String("0") || value == QLatin1String("false") || value == QLatin1String("no") ||
        value == QLatin1String("off")) {
        config.debug = false;
        return true;
    }
    *reason = QStringLiteral("1 or 0 is expected");
    return false;
}

// Matched after lower-casing; any other text leaves colorScheme as it was.
bool parseColorScheme(AppConfig& config, const QString& text, QString* reason) {
    const QString scheme = text.trimmed().toLower();
    if (scheme == QLatin1String("desktop"))
        config.colorScheme = AppConfig::ColorScheme::desktop;
    else if (scheme == QLatin1String("light"))
        config.colorScheme = AppConfig::ColorScheme::light;
    else if (scheme == QLatin1String("dark"))
        config.colorScheme = AppConfig::ColorScheme::dark;
    else {
        *reason = QStringLiteral("one of desktop, light, dark is expected");
        return false;
    }
    return true;
}

// Built once on first use and shared by every later load. Only signing/key and
// google/client_secret are marked secret, so only their refused text is never quoted in problems.
const QList<Key>& keys() {
    static const QList<Key> table = {
        {"backend/url", "QUORVEL_BACKEND_URL", false, urlField(&AppConfig::backendUrl, true)},
        {"backend/ca_cert", "QUORVEL_CA_CERT", false, pathField(&AppConfig::caCertificateFile)},
        {"signing/key", "QUORVEL_SIGNING_KEY", true, textField(&AppConfig::signingKey)},
        {"google/client_id", "QUORVEL_GOOGLE_CLIENT_ID", false, textField(&AppConfig::googleClientId)},
        {"google/client_secret", "QUORVEL_GOOGLE_CLIENT_SECRET", true,
         textField(&AppConfig::googleClientSecret)},
        {"google/auth_endpoint", "QUORVEL_GOOGLE_AUTH_ENDPOINT", false,
         urlField(&AppConfig::googleAuthorizationEndpoint)},
        {"google/token_endpoint", "QUORVEL_GOOGLE_TOKEN_ENDPOINT", false,
         urlField(&AppConfig::googleTokenEndpoint)},
        {"pages/sign_up", "QUORVEL_SIGN_UP_URL", false, urlField(&AppConfig::signUpPage)},
        {"pages/terms", "QUORVEL_TERMS_URL", false, urlField(&AppConfig::termsPage)},
        {"pages/privacy", "QUORVEL_PRIVACY_URL", false, urlField(&AppConfig::privacyPage)},
        {"models/hub_endpoint", "QUORVEL_HUB_ENDPOINT", false, urlField(&AppConfig::hubEndpoint)},
        {"models/repository", "QUORVEL_MODEL_REPOSITORY", false,
         textField(&AppConfig::defaultModelRepository)},
        {"storage/data_dir", "QUORVEL_DATA_DIR", false, pathField(&AppConfig::dataDirectory)},
        {"audio/fake_mic", "QUORVEL_FAKE_MIC", false, pathField(&AppConfig::fakeMicrophoneFile)},
        {"audio/fake_mic_speed", "QUORVEL_FAKE_MIC_SPEED", false, parseSpeed},
        {"engine/cpu", "QUORVEL_CPU", false, parseCpuLevel},
        {"debug/enabled", "QUORVEL_DEBUG", false, parseSwitch},
        {"appearance/color_scheme", "QUORVEL_COLOR_SCHEME", false, parseColorScheme},
    };
    return table;
}

QUrl backendPage(const QUrl& backend, const QString& page) {
    QUrl url = backend;
    url.setPath(backend.path() + QLatin1Char('/') + page);
    return url;
}

// Pages nobody configured are the backend's own, for whichever backend is configured.
void applyBackendPages(AppConfig& config, const QSet<QString>& configured) {
    const struct {
        const char* key;
        QUrl AppConfig::*field;
        const char* page;
    } pages[] = {
        {"pages/sign_up", &AppConfig::signUpPage, "signup"},
        {"pages/terms", &AppConfig::termsPage, "terms"},
        {"pages/privacy", &AppConfig::privacyPage, "privacy"},
    };
    // A page counts as configured only when its parser accepted a value. A refused page address is
    // therefore replaced by the derived one and does not keep the address derived from the
    // built-in backend.
    for (const auto& page : pages) {
        if (!configured.contains(QString::fromLatin1(page.key)))
            config.*page.field = backendPage(config.backendUrl, QString::fromLatin1(page.page));
    }
}

// A refused value as a problem may show it: without any credentials written into an address.
QString quotable(const QString& text) {
    const QUrl url(text.trimmed());
    if (url.isValid() && !url.userInfo().isEmpty())
        return url.toString(QUrl::RemoveUserInfo);
    return text;
}

} // namespace

bool isAcceptableServiceUrl(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    if (scheme != QLatin1String("http"))
        return false;
    const QString host = url.host();
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
           QHostAddress(host).isLoopback();
}

// Uses an empty configured set, so all three pages come from the built-in backend; load starts
// from this and overrides it.
AppConfig AppConfig::defaults() {
    AppConfig config;
    config.backendUrl = QUrl(kBuiltInBackendUrl);
    config.googleAuthorizationEndpoint = QUrl(kBuiltInGoogleAuthorization);
    config.googleTokenEndpoint = QUrl(kBuiltInGoogleToken);
    config.hubEndpoint = QUrl(kBuiltInHubEndpoint);
    config.defaultModelRepository = kBuiltInModelRepository;
    config.dataDirectory = standardDataDirectory();
    applyBackendPages(config, {});
    return config;
}

// Falls back to ~/.local/share/quorvel when Qt reports no writable application data location.
QString AppConfig::standardDataDirectory() {
    QString location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (location.isEmpty())
        location = QDir::homePath() + QStringLiteral("/.local/share/quorvel");
    return location;
}

// Reads the given environment, not the process's own: XDG_CONFIG_HOME when absolute, otherwise
// HOME (or the current home directory) plus "/.config". With XDG_CONFIG_HOME unset and
// HOME=/home/u this gives "/home/u/.config/quorvel/quorvel.conf".
QString AppConfig::configFilePath(const QProcessEnvironment& environment) {
    QString base = environment.value(QStringLiteral("XDG_CONFIG_HOME"));
    // Relative values are invalid by the base-directory rules and are ignored.
    if (base.isEmpty() || QDir::isRelativePath(base)) {
        const QString home = environment.value(QStringLiteral("HOME"), QDir::homePath());
        base = home + QStringLiteral("/.config");
    }
    return base + QStringLiteral("/quorvel/quorvel.conf");
}

AppConfig AppConfig::load(const QProcessEnvironment& environment) {
    return load(configFilePath(environment), environment);
}

// A missing file is skipped without a problem. A file that is unreadable or malformed is reported
// once and then ignored for every key.
AppConfig AppConfig::load(const QString& configFile, const QProcessEnvironment& environment) {
    AppConfig config = defaults();

    std::optional<QSettings> file;
    if (QFileInfo::exists(configFile)) {
        file.emplace(configFile, QSettings::IniFormat);
        if (file->status() != QSettings::NoError) {
            config.problems.append(
                QStringLiteral("%1: not a readable configuration file; ignored").arg(configFile));
            file.reset();
        }
    }

    QSet<QString> configured;
    for (const Key& key : keys()) {
        const QString fileKey = QString::fromLatin1(key.fileKey);
        const QString variable = QString::fromLatin1(key.environmentName);
        QList<Candidate> candidates;
        // An empty variable counts as unset. The environment value is added first, so it wins when
        // both values parse.
        if (!environment.value(variable).isEmpty())
            candidates.append(
                {environment.value(variable), QStringLiteral("environment variable %1").arg(variable)});
        if (file && file->contains(fileKey)) {
            const QVariant value = file->value(fileKey);
            // The INI reader splits unquoted commas into a list; the value meant is the whole text.
            const QString text = value.userType() == QMetaType::QStringList
                                     ? value.toStringList().join(QLatin1Char(','))
                                     : value.toString();
            candidates.append({text, QStringLiteral("%1 in %2").arg(fileKey, configFile)});
        }
        // The first accepted candidate ends the loop, so a refused environment value still lets
        // the file's value apply. Each refusal adds one problem; when all are refused the default
        // stays and the key is not marked configured.
        for (const Candidate& candidate : candidates) {
            QString reason;
            if (key.parse(config, candidate.text, &reason)) {
                configured.insert(fileKey);
                break;
            }
            // For secret keys only the source and reason appear, never the text; other keys quote
            // the text with any credentials removed from an address.
            config.problems.append(key.secret
                                       ? QStringLiteral("%1: refused (%2)").arg(candidate.source, reason)
                                       : QStringLiteral("%1: \"%2\" refused (%3)")
                                             .arg(candidate.source, quotable(candidate.text), reason));
        }
    }

    // Runs after all keys so that derived pages use the final backend URL; pages set explicitly
    // keep their own value.
    applyBackendPages(config, configured);
    return config;
}

} // namespace quorvel
