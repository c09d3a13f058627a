/*
 * Builds and starts the server from its Config. ServerApp::start first reads and checks every
 * setting: listen address and TLS, data directory, token secret, service settings and auth
 * settings. Only then does it open the database, create the services, register their routes on an
 * HttpFrontend and listen. The services share the one Database and the AuthService. Objects
 * created with new are owned through their Qt parent, the ServerApp, while the database, frontend,
 * version service and AccessGate are held in unique_ptrs. openDatabase is also used on its own by
 * the user commands.
 */
#include "app/ServerApp.h"

#include "auth/AccessGate.h"
#include "auth/AuthService.h"
#include "auth/Crypto.h"
#include "auth/GoogleVerifier.h"
#include "auth/Mailer.h"
#include "core/Database.h"
#include "core/Log.h"
#include "http/HttpFrontend.h"
#include "http/ServiceAnswer.h"
#include "summary/SummaryRoutes.h"
#include "summary/SummaryService.h"
#include "translation/TranslationRoutes.h"
#include "translation/TranslationService.h"
#include "version/VersionRoutes.h"
#include "version/VersionService.h"
#include "web/WebPages.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslKey>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace quorvel::server {

// Where and how to listen: the address, the port and, unless plain HTTP on loopback was asked for,
// the TLS configuration.
struct ListenPlan {
    QHostAddress address;
    quint16 port = 0;
    // Set only for HTTPS; empty means plain HTTP.
    std::optional<QSslConfiguration> tls;
};

// The settings of the services without accounts, read and checked together.
struct ServiceConfigs {
    TranslationConfig translation;
    SummaryConfig summary;
    VersionConfig version;
};

namespace {

std::optional<QSslConfiguration> loadTls(const QString& certFile, const QString& keyFile, QString* error) {
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certFile, QSsl::Pem);
    if (chain.isEmpty()) {
        *error = QStringLiteral("cannot read a PEM certificate from %1").arg(certFile);
        return std::nullopt;
    }
    QFile kf(keyFile);
    if (!kf.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the TLS key %1").arg(keyFile);
        return std::nullopt;
    }
    const QByteArray pem = kf.readAll();
    QSslKey key;
    // The key is tried as RSA, then EC, then DSA, and the first one that loads is kept.
    for (QSsl::KeyAlgorithm alg : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        key = QSslKey(pem, alg, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            break;
    }
    if (key.isNull()) {
        *error =
            QStringLiteral("the TLS key %1 is not an unencrypted PEM RSA or EC private key").arg(keyFile);
        return std::nullopt;
    }
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificateChain(chain);
    conf.setPrivateKey(key);
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    // No client certificates are requested or checked, and only TLS 1.2 or later is offered.
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    return conf;
}

std::optional<ListenPlan> readListenPlan(const Config& c, QString* error) {
    ListenPlan plan;
    if (!parseListenAddress(c.string(QStringLiteral("server/listen"), QStringLiteral("127.0.0.1:8443")),
                            &plan.address, &plan.port, error))
        return std::nullopt;
    const bool insecure = c.boolean(QStringLiteral("server/insecure_http"), false);
    const QString certFile = c.string(QStringLiteral("server/tls_cert"));
    const QString keyFile = c.string(QStringLiteral("server/tls_key"));
    // Plain HTTP takes no certificate or key and needs a loopback address. HTTPS needs both files,
    // which are loaded here so that a bad key stops the start.
    if (insecure) {
        if (!certFile.isEmpty() || !keyFile.isEmpty()) {
            *error = QStringLiteral("--insecure-http cannot be combined with --tls-cert/--tls-key");
            return std::nullopt;
        }
        if (!plan.address.isLoopback()) {
            *error = QStringLiteral(
                "plain HTTP is only allowed on a loopback address; use --tls-cert and --tls-key");
            return std::nullopt;
        }
    } else {
        if (certFile.isEmpty() || keyFile.isEmpty()) {
            *error = QStringLiteral(
                "HTTPS needs --tls-cert and --tls-key (or --insecure-http on a loopback address)");
            return std::nullopt;
        }
        plan.tls = loadTls(certFile, keyFile, error);
        if (!plan.tls)
            return std::nullopt;
    }
    // Development answers carry reset codes: only for a server nobody else can reach.
    if (c.boolean(QStringLiteral("server/dev"), false) && !plan.address.isLoopback()) {
        *error = QStringLiteral("--dev is only allowed on a loopback address");
        return std::nullopt;
    }
    return plan;
}

// Creates the data directory if needed and keeps it private to the server's user.
std::optional<QString> prepareDataDirectory(const Config& c, QString* error) {
    const QString dataDir = c.string(QStringLiteral("server/data_dir"));
    if (dataDir.isEmpty()) {
        *error = QStringLiteral("--data-dir is required");
        return std::nullopt;
    }
    // mkpath also succeeds when the directory already exists.
    if (!QDir().mkpath(dataDir)) {
        *error = QStringLiteral("cannot create the data directory %1").arg(dataDir);
        return std::nullopt;
    }
    // Limits the directory to owner read, write and search (mode 0700), including a directory that
    // already existed.
    QFile::setPermissions(dataDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return dataDir;
}

// Checked before anything is opened, so a typo in a service setting stops the start.
std::optional<ServiceConfigs> readServiceConfigs(const Config& c, QString* error) {
    const QVariantMap dotted = c.toDottedMap();
    QString problem;
    ServiceConfigs configs;
    // Each config is read only while no problem has been reported, so error names the first bad
    // setting and the later configs stay default.
    configs.translation = TranslationConfig::fromMap(dotted, &problem);
    if (problem.isEmpty())
        configs.summary = SummaryConfig::fromMap(dotted, &problem);
    if (problem.isEmpty())
        configs.version = VersionConfig::fromMap(dotted, &problem);
    if (!problem.isEmpty()) {
        *error = problem;
        return std::nullopt;
    }
    return configs;
}

std::optional<AuthSettings> readAuthSettings(const Config& c, const QByteArray& tokenSecret, QString* error) {
    AuthSettings auth;
    auth.tokenSecret = tokenSecret;
    // Defaults: tokens live 30 days (2,592,000 s); 5 failed logins per address and 50 per IP are
    // allowed within 15 minutes; 10 sign-ups per IP per hour; reset codes are valid 10 minutes,
    // with 5 attempts and 60 s between codes.
    auth.tokenLifetimeSeconds = c.seconds(QStringLiteral("auth/token_ttl"), 30 * 86400);
    auth.maxFailuresPerEmail = int(c.integer(QStringLiteral("auth/login_max_failures_per_email"), 5));
    auth.maxFailuresPerIp = int(c.integer(QStringLiteral("auth/login_max_failures_per_ip"), 50));
    auth.failureWindowSeconds = c.seconds(QStringLiteral("auth/login_window"), 900);
    auth.maxSignupsPerIp = int(c.integer(QStringLiteral("auth/signup_max_per_ip"), 10));
    auth.signupWindowSeconds = c.seconds(QStringLiteral("auth/signup_window"), 3600);
    auth.resetCodeLifetimeSeconds = c.seconds(QStringLiteral("auth/reset_code_ttl"), 600);
    auth.resetCodeMaxAttempts = int(c.integer(QStringLiteral("auth/reset_code_max_attempts"), 5));
    auth.resetCodeIntervalSeconds = c.seconds(QStringLiteral("auth/reset_code_interval"), 60);
    auth.devMode = c.boolean(QStringLiteral("server/dev"), false);
    // Only the token lifetime, the two failure limits, the sign-up limit and the two windows are
    // checked; the reset-code values are taken as read.
    if (auth.tokenLifetimeSeconds <= 0 || auth.maxFailuresPerEmail <= 0 || auth.maxFailuresPerIp <= 0 ||
        auth.maxSignupsPerIp <= 0 || auth.failureWindowSeconds <= 0 || auth.signupWindowSeconds <= 0) {
        *error = QStringLiteral("auth settings must be positive");
        return std::nullopt;
    }
    return auth;
}

SmtpSettings readSmtpSettings(const Config& c) {
    SmtpSettings smtp;
    smtp.host = c.string(QStringLiteral("smtp/host"));
    smtp.port = int(c.integer(QStringLiteral("smtp/port"), 587));
    smtp.username = c.string(QStringLiteral("smtp/username"));
    smtp.password = c.string(QStringLiteral("smtp/password"));
    smtp.from = c.string(QStringLiteral("smtp/from"));
    smtp.startTls = c.boolean(QStringLiteral("smtp/starttls"), true);
    smtp.caFile = c.string(QStringLiteral("smtp/ca_file"));
    // Converts seconds to milliseconds: the default 30 s becomes 30000.
    smtp.timeoutMs = int(c.seconds(QStringLiteral("smtp/timeout"), 30) * 1000);
    return smtp;
}

ConnectionLimits readConnectionLimits(const Config& c) {
    ConnectionLimits limits;
    // Defaults: a 2 MiB body, 64 KiB of headers, 120 s idle and 10 s for the request head (both
    // kept in milliseconds), and 64 connections per client.
    limits.maxBodyBytes = c.bytes(QStringLiteral("server/max_body_bytes"), 2 * 1024 * 1024);
    limits.maxHeaderBytes = c.bytes(QStringLiteral("server/max_header_bytes"), 64 * 1024);
    limits.idleTimeoutMs = int(c.seconds(QStringLiteral("server/idle_timeout"), 120) * 1000);
    limits.headTimeoutMs = int(c.seconds(QStringLiteral("server/request_head_timeout"), 10) * 1000);
    limits.maxConnectionsPerClient = int(c.integer(QStringLiteral("server/max_connections_per_client"), 64));
    return limits;
}

QString publicUrl(const ListenPlan& plan, quint16 port) {
    const QString host = plan.address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + plan.address.toString() + QLatin1Char(']')
                             : plan.address.toString();
    return QStringLiteral("%1://%2:%3%4")
        .arg(plan.tls ? QStringLiteral("https") : QStringLiteral("http"), host)
        .arg(port)
        .arg(kApiPrefix);
}

void registerHealthRoute(HttpFrontend& http, const QString& prefix, Database& db) {
    // db is captured by reference, so the Database must outlive the frontend's routes. Each
    // request pings it.
    http.addRoute(
        "GET", prefix + QStringLiteral("/health"), [&db](const HttpRequest&, const ResponderPtr& p) {
            if (db.ping())
                p->send(serviceAnswer(Outcome::Ok, QStringLiteral("ok"),
                                      QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")}}));
            else
                p->send(refusal(Outcome::Unavailable, QStringLiteral("Database unavailable")));
        });
}

} // namespace

bool parseListenAddress(const QString& text, QHostAddress* address, quint16* port, QString* error) {
    // The last colon splits host from port, so the colons of an IPv6 address stay in the host:
    // "[::1]:8443" gives host ::1 and port 8443. No colon, or a colon at index 0, leaves no host
    // and is refused.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) {
        *error = QStringLiteral("listen address must be ADDRESS:PORT");
        return false;
    }
    QString host = text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    // localhost is mapped to the IPv4 loopback because setAddress parses only numeric addresses.
    if (host == QLatin1String("localhost"))
        host = QStringLiteral("127.0.0.1");
    bool ok = false;
    // Port 0 passes this check. Anything that is not a number, or is above 65535, is refused.
    const uint p = text.mid(colon + 1).toUInt(&ok);
    if (!ok || p > 65535) {
        *error = QStringLiteral("invalid port in listen address %1").arg(text);
        return false;
    }
    if (!address->setAddress(host)) {
        *error = QStringLiteral("listen address %1 is not an IP address").arg(host);
        return false;
    }
    *port = quint16(p);
    return true;
}

std::optional<QByteArray> loadTokenSecret(const Config& config, const QString& dataDir, QString* error) {
    const QString configured = config.string(QStringLiteral("auth/jwt_secret"));
    // A configured secret wins and must be at least 32 bytes as UTF-8. Otherwise a file is used,
    // by default jwt_secret in the data directory.
    if (!configured.isEmpty()) {
        if (configured.toUtf8().size() < 32) {
            *error = QStringLiteral("auth/jwt_secret must be at least 32 bytes");
            return std::nullopt;
        }
        return configured.toUtf8();
    }
    const QString path = config.string(QStringLiteral("auth/jwt_secret_file"),
                                       QDir(dataDir).filePath(QStringLiteral("jwt_secret")));
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL: when several servers start at once on a shared data directory, one creates it.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A new file gets 32 random bytes as base64 (44 characters), readable and writable by the
    // owner only.
    if (fd >= 0) {
        const QByteArray secret = crypto::randomBytes(32).toBase64();
        const bool written = ::write(fd, secret.constData(), size_t(secret.size())) == secret.size();
        ::close(fd);
        if (!written) {
            *error = QStringLiteral("cannot write the token secret to %1").arg(path);
            return std::nullopt;
        }
        logInfo(QStringLiteral("token_secret_generated"), {{QStringLiteral("file"), path}});
        return secret;
    }
    // Any failure other than the file already existing stops the start.
    if (errno != EEXIST) {
        *error = QStringLiteral("cannot create the token secret file %1").arg(path);
        return std::nullopt;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the token secret file %1").arg(path);
        return std::nullopt;
    }
    // Surrounding whitespace, such as a trailing newline, is not part of the secret, and what
    // remains must be at least 32 bytes.
    const QByteArray secret = f.readAll().trimmed();
    if (secret.size() < 32) {
        *error = QStringLiteral("the token secret in %1 is shorter than 32 bytes").arg(path);
        return std::nullopt;
    }
    // A file readable by group or others is still used, with a warning.
    if (f.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther))
        logWarning(QStringLiteral("token_secret_readable_by_others"), {{QStringLiteral("file"), path}});
    return secret;
}

std::unique_ptr<Database> openDatabase(const Config& config, QString* error) {
    const QString dataDir = config.string(QStringLiteral("server/data_dir"));
    // The database URL is resolved against the data directory. On any failure, the failing step
    // fills error and nullptr is returned.
    const auto settings = parseDatabaseUrl(config.string(QStringLiteral("server/database")), dataDir, error);
    if (!settings)
        return nullptr;
    auto db = std::make_unique<Database>(*settings);
    // migrate runs only after open succeeds, so a returned Database is both open and migrated.
    if (!db->open(error) || !db->migrate(error))
        return nullptr;
    return db;
}

ServerApp::ServerApp(Config config, QObject* parent)
    : QObject(parent)
    , m_config(std::move(config)) {}

ServerApp::~ServerApp() = default;

bool ServerApp::start(QString* error) {
    const Config& c = m_config;
    // Request logging is set before any check and defaults to on.
    setRequestLogging(c.boolean(QStringLiteral("server/log_requests"), true));

    // Everything that can be wrong in the settings is found before anything is opened or started.
    const auto plan = readListenPlan(c, error);
    if (!plan)
        return false;
    const auto dataDir = prepareDataDirectory(c, error);
    if (!dataDir)
        return false;
    const auto secret = loadTokenSecret(c, *dataDir, error);
    if (!secret)
        return false;
    auto services = readServiceConfigs(c, error);
    if (!services)
        return false;
    auto auth = readAuthSettings(c, *secret, error);
    if (!auth)
        return false;

    // The database is opened only once every setting has passed. createServices needs it,
    // registerRoutes needs the services and m_http, and listen runs last, after every route is
    // registered.
    m_db = openDatabase(c, error);
    if (!m_db)
        return false;
    createServices(std::move(*services), std::move(*auth));
    m_http = std::make_unique<HttpFrontend>(readConnectionLimits(c));
    registerRoutes();
    return listen(*plan, error);
}

void ServerApp::createServices(ServiceConfigs services, AuthSettings auth) {
    const Config& c = m_config;
    // m_devMode is reported in the start-up log.
    m_devMode = auth.devMode;
    // Objects made with new are owned by this ServerApp through their Qt parent.
    m_translation = new TranslationService(std::move(services.translation), this);
    m_summary = new SummaryService(std::move(services.summary), this);
    m_version = std::make_unique<VersionService>(std::move(services.version));
    // Defaults to Google's public key set and its two issuer spellings; the client id has no
    // default.
    m_google = new GoogleVerifier(
        c.string(QStringLiteral("google/jwks_url"),
                 QStringLiteral("https://www.googleapis.com/oauth2/v3/certs")),
        c.string(QStringLiteral("google/client_id")),
        c.list(QStringLiteral("google/issuers"),
               {QStringLiteral("accounts.google.com"), QStringLiteral("https://accounts.google.com")}),
        this);
    m_mailer = new Mailer(readSmtpSettings(c), this);
    m_auth = new AuthService(*m_db, std::move(auth), m_google, m_mailer, this);
    m_pages = new WebPages(*m_auth, c.string(QStringLiteral("pages/terms_file")),
                           c.string(QStringLiteral("pages/privacy_file")), this);

    const QByteArray signingKey = c.string(QStringLiteral("signing/key")).toUtf8();
    // An empty signing key does not stop the start: a warning is logged and the gate is built with
    // the empty key.
    if (signingKey.isEmpty())
        logWarning(QStringLiteral("signing_key_missing"),
                   {{QStringLiteral("effect"), QStringLiteral("/ai/generate refuses every request")}});
    // Allowed clock skew defaults to 300 s.
    m_gate =
        std::make_unique<AccessGate>(*m_auth, signingKey, c.seconds(QStringLiteral("signing/max_skew"), 300));
}

void ServerApp::registerRoutes() {
    HttpFrontend& http = *m_http;
    // Every route lies under kApiPrefix, and the translation and summary routes also go through
    // the AccessGate.
    registerHealthRoute(http, kApiPrefix, *m_db);
    m_auth->registerRoutes(http, kApiPrefix);
    m_pages->registerRoutes(http, kApiPrefix);
    registerVersionRoutes(http, kApiPrefix, *m_version);
    registerTranslationRoutes(http, kApiPrefix, *m_translation, *m_gate);
    registerSummaryRoutes(http, kApiPrefix, *m_summary, *m_gate);
}

bool ServerApp::listen(const ListenPlan& plan, QString* error) {
    // listenOn returns 0 on failure and puts its own reason in error, which is then wrapped with
    // the address and port.
    m_port = m_http->listenOn(plan.address, plan.port, plan.tls,
                              m_config.boolean(QStringLiteral("server/reuse_port"), false), error);
    if (m_port == 0) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(plan.address.toString())
                     .arg(plan.port)
                     .arg(*error);
        return false;
    }
    const QString url = publicUrl(plan, m_port);
    logInfo(QStringLiteral("started"), {{QStringLiteral("url"), url},
                                        {QStringLiteral("database"), m_db->description()},
                                        {QStringLiteral("dev"), m_devMode}});
    // The line is printed as well as logged, and flushed at once so a process reading standard
    // output through a pipe sees it.
    std::printf("quorvel-server listening on %s\n", qPrintable(url));
    std::fflush(stdout);
    return true;
}

} // namespace quorvel::server
