#include "app/ServerApp.h"

#include "auth/AuthService.h"
#include "auth/Crypto.h"
#include "auth/GoogleVerifier.h"
#include "auth/Mailer.h"
#include "auth/RequestSignature.h"
#include "core/Database.h"
#include "core/JsonInput.h"
#include "core/Log.h"
#include "http/HttpFrontend.h"
#include "summary/SummaryService.h"
#include "translation/TranslationService.h"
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

namespace {

HttpResponse envelopeOf(int code, const QString& message, const QJsonObject& data, bool ok) {
    return ok ? HttpResponse::envelope(code, message, data) : HttpResponse::envelope(code, message);
}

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
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    return conf;
}

} // namespace

bool parseListenAddress(const QString& text, QHostAddress* address, quint16* port, QString* error) {
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) {
        *error = QStringLiteral("listen address must be ADDRESS:PORT");
        return false;
    }
    QString host = text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    if (host == QLatin1String("localhost"))
        host = QStringLiteral("127.0.0.1");
    bool ok = false;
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
    if (errno != EEXIST) {
        *error = QStringLiteral("cannot create the token secret file %1").arg(path);
        return std::nullopt;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the token secret file %1").arg(path);
        return std::nullopt;
    }
    const QByteArray secret = f.readAll().trimmed();
    if (secret.size() < 32) {
        *error = QStringLiteral("the token secret in %1 is shorter than 32 bytes").arg(path);
        return std::nullopt;
    }
    if (f.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther))
        logWarning(QStringLiteral("token_secret_readable_by_others"), {{QStringLiteral("file"), path}});
    return secret;
}

std::unique_ptr<Database> openDatabase(const Config& config, QString* error) {
    const QString dataDir = config.string(QStringLiteral("server/data_dir"));
    const auto settings = parseDatabaseUrl(config.string(QStringLiteral("server/database")), dataDir, error);
    if (!settings)
        return nullptr;
    auto db = std::make_unique<Database>(*settings);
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
    setRequestLogging(c.boolean(QStringLiteral("server/log_requests"), true));

    QHostAddress address;
    quint16 port = 0;
    if (!parseListenAddress(c.string(QStringLiteral("server/listen"), QStringLiteral("127.0.0.1:8443")),
                            &address, &port, error))
        return false;
    const bool insecure = c.boolean(QStringLiteral("server/insecure_http"), false);
    const QString certFile = c.string(QStringLiteral("server/tls_cert"));
    const QString keyFile = c.string(QStringLiteral("server/tls_key"));
    std::optional<QSslConfiguration> tls;
    if (insecure) {
        if (!certFile.isEmpty() || !keyFile.isEmpty()) {
            *error = QStringLiteral("--insecure-http cannot be combined with --tls-cert/--tls-key");
            return false;
        }
        if (!address.isLoopback()) {
            *error = QStringLiteral(
                "plain HTTP is only allowed on a loopback address; use --tls-cert and --tls-key");
            return false;
        }
    } else {
        if (certFile.isEmpty() || keyFile.isEmpty()) {
            *error = QStringLiteral(
                "HTTPS needs --tls-cert and --tls-key (or --insecure-http on a loopback address)");
            return false;
        }
        tls = loadTls(certFile, keyFile, error);
        if (!tls)
            return false;
    }

    // Development answers carry reset codes: only for a server nobody else can reach.
    if (c.boolean(QStringLiteral("server/dev"), false) && !address.isLoopback()) {
        *error = QStringLiteral("--dev is only allowed on a loopback address");
        return false;
    }

    const QString dataDir = c.string(QStringLiteral("server/data_dir"));
    if (dataDir.isEmpty()) {
        *error = QStringLiteral("--data-dir is required");
        return false;
    }
    if (!QDir().mkpath(dataDir)) {
        *error = QStringLiteral("cannot create the data directory %1").arg(dataDir);
        return false;
    }
    QFile::setPermissions(dataDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    const auto secret = loadTokenSecret(c, dataDir, error);
    if (!secret)
        return false;

    // Service settings are checked before anything is opened, so a typo stops the start.
    const QVariantMap dotted = c.toDottedMap();
    QString serviceError;
    TranslationConfig translationConfig = TranslationConfig::fromMap(dotted, &serviceError);
    if (serviceError.isEmpty()) {
        SummaryConfig summaryConfig = SummaryConfig::fromMap(dotted, &serviceError);
        if (serviceError.isEmpty()) {
            VersionConfig versionConfig = VersionConfig::fromMap(dotted, &serviceError);
            if (serviceError.isEmpty()) {
                m_summary = new SummaryService(summaryConfig, this);
                m_version = std::make_unique<VersionService>(versionConfig);
            }
        }
    }
    if (!serviceError.isEmpty()) {
        *error = serviceError;
        return false;
    }

    m_db = openDatabase(c, error);
    if (!m_db)
        return false;

    m_translation = new TranslationService(translationConfig, this);
    m_google = new GoogleVerifier(
        c.string(QStringLiteral("google/jwks_url"),
                 QStringLiteral("https://www.googleapis.com/oauth2/v3/certs")),
        c.string(QStringLiteral("google/client_id")),
        c.list(QStringLiteral("google/issuers"),
               {QStringLiteral("accounts.google.com"), QStringLiteral("https://accounts.google.com")}),
        this);
    SmtpSettings smtp;
    smtp.host = c.string(QStringLiteral("smtp/host"));
    smtp.port = int(c.integer(QStringLiteral("smtp/port"), 587));
    smtp.username = c.string(QStringLiteral("smtp/username"));
    smtp.password = c.string(QStringLiteral("smtp/password"));
    smtp.from = c.string(QStringLiteral("smtp/from"));
    smtp.startTls = c.boolean(QStringLiteral("smtp/starttls"), true);
    smtp.caFile = c.string(QStringLiteral("smtp/ca_file"));
    smtp.timeoutMs = int(c.seconds(QStringLiteral("smtp/timeout"), 30) * 1000);
    m_mailer = new Mailer(smtp, this);

    AuthSettings auth;
    auth.tokenSecret = *secret;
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
    if (auth.tokenLifetimeSeconds <= 0 || auth.maxFailuresPerEmail <= 0 || auth.maxFailuresPerIp <= 0 ||
        auth.maxSignupsPerIp <= 0 || auth.failureWindowSeconds <= 0 || auth.signupWindowSeconds <= 0) {
        *error = QStringLiteral("auth settings must be positive");
        return false;
    }
    m_auth = new AuthService(*m_db, auth, m_google, m_mailer, this);
    m_pages = new WebPages(*m_auth, c.string(QStringLiteral("pages/terms_file")),
                           c.string(QStringLiteral("pages/privacy_file")), this);
    m_signingKey = c.string(QStringLiteral("signing/key")).toUtf8();
    m_maxSkew = c.seconds(QStringLiteral("signing/max_skew"), 300);
    if (m_signingKey.isEmpty())
        logWarning(QStringLiteral("signing_key_missing"),
                   {{QStringLiteral("effect"), QStringLiteral("/ai/generate refuses every request")}});

    ConnectionLimits limits;
    limits.maxBodyBytes = c.bytes(QStringLiteral("server/max_body_bytes"), 2 * 1024 * 1024);
    limits.maxHeaderBytes = c.bytes(QStringLiteral("server/max_header_bytes"), 64 * 1024);
    limits.idleTimeoutMs = int(c.seconds(QStringLiteral("server/idle_timeout"), 120) * 1000);
    m_http = std::make_unique<HttpFrontend>(limits);
    registerRoutes();

    m_port =
        m_http->listenOn(address, port, tls, c.boolean(QStringLiteral("server/reuse_port"), false), error);
    if (m_port == 0) {
        *error = QStringLiteral("cannot listen on %1:%2: %3").arg(address.toString()).arg(port).arg(*error);
        return false;
    }
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                             : address.toString();
    const QString url = QStringLiteral("%1://%2:%3%4")
                            .arg(tls ? QStringLiteral("https") : QStringLiteral("http"), host)
                            .arg(m_port)
                            .arg(kApiPrefix);
    logInfo(QStringLiteral("started"), {{QStringLiteral("url"), url},
                                        {QStringLiteral("database"), m_db->description()},
                                        {QStringLiteral("dev"), auth.devMode}});
    std::printf("quorvel-server listening on %s\n", qPrintable(url));
    std::fflush(stdout);
    return true;
}

void ServerApp::registerRoutes() {
    HttpFrontend& http = *m_http;
    m_auth->registerRoutes(http, kApiPrefix);
    m_pages->registerRoutes(http, kApiPrefix);

    http.addRoute(
        "GET", kApiPrefix + QStringLiteral("/health"), [this](const HttpRequest&, const ResponderPtr& p) {
            if (m_db->ping())
                p->send(
                    HttpResponse::envelope(200, QStringLiteral("ok"),
                                           QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")}}));
            else
                p->send(HttpResponse::error(503, QStringLiteral("Database unavailable")));
        });

    http.addRoute("POST", kApiPrefix + QStringLiteral("/version/check"),
                  [this](const HttpRequest& r, const ResponderPtr& p) {
                      QString error;
                      const auto body = parseJsonObject(r.body, &error);
                      QString current, platform, build;
                      if (!body ||
                          !requireString(*body, QStringLiteral("current_version"), 64, &current, &error) ||
                          !requireString(*body, QStringLiteral("platform"), 64, &platform, &error) ||
                          !optionalString(*body, QStringLiteral("build_number"), 64, &build, &error)) {
                          p->send(HttpResponse::envelope(400, error));
                          return;
                      }
                      const VersionCheckResult result = m_version->check(current, platform, build);
                      p->send(envelopeOf(result.code, result.message, result.dataJson(), result.ok()));
                  });

    http.addRoute(
        "POST", kApiPrefix + QStringLiteral("/translation/translate"),
        [this](const HttpRequest& r, const ResponderPtr& p) {
            try {
                if (!m_auth->authenticate(r)) {
                    p->send(HttpResponse::error(401, QStringLiteral("Unauthorized")));
                    return;
                }
            } catch (const DatabaseError&) {
                p->send(HttpResponse::error(503, QStringLiteral("Service temporarily unavailable")));
                return;
            }
            QString error;
            const auto body = parseJsonObject(r.body, &error);
            QString text, target, source;
            if (!body || !requireString(*body, QStringLiteral("text"), 1 << 20, &text, &error) ||
                !requireString(*body, QStringLiteral("target_language"), 32, &target, &error) ||
                !optionalString(*body, QStringLiteral("source_language"), 32, &source, &error)) {
                p->send(HttpResponse::envelope(400, error));
                return;
            }
            m_translation->translate(text, source, target).then(this, [p](TranslationResult result) {
                p->send(envelopeOf(result.code, result.message, result.dataJson(), result.ok()));
            });
        });

    http.addRoute("POST", kApiPrefix + QStringLiteral("/ai/generate"),
                  [this](const HttpRequest& r, const ResponderPtr& p) {
                      const SignatureInput input{r.method, r.path, r.header("x-timestamp"),
                                                 r.header("x-client-id"), r.header("x-hash")};
                      const SignatureStatus status =
                          checkSignature(input, m_signingKey, QDateTime::currentSecsSinceEpoch(), m_maxSkew);
                      if (status != SignatureStatus::Valid) {
                          int httpStatus = 401;
                          const QByteArray text = signatureRefusal(status, &httpStatus);
                          logInfo(QStringLiteral("signature_refused"),
                                  {{QStringLiteral("reason"), QString::fromLatin1(text)}});
                          p->send(HttpResponse::text(text, httpStatus));
                          return;
                      }
                      try {
                          if (!m_auth->authenticate(r)) {
                              p->send(HttpResponse::text("Unauthorized", 401));
                              return;
                          }
                      } catch (const DatabaseError&) {
                          p->send(HttpResponse::text("Service temporarily unavailable", 503));
                          return;
                      }
                      QString error;
                      const auto body = parseJsonObject(r.body, &error);
                      QString prompt;
                      if (!body || !requireString(*body, QStringLiteral("prompt"),
                                                  std::numeric_limits<int>::max(), &prompt, &error)) {
                          p->send(HttpResponse::envelope(400, error));
                          return;
                      }
                      const QJsonValue stream = body->value(QStringLiteral("stream"));
                      if (!stream.isUndefined() && !stream.isNull() && !stream.isBool()) {
                          p->send(
                              HttpResponse::envelope(400, QStringLiteral("Field stream must be a boolean")));
                          return;
                      }
                      std::optional<qint64> maxTokens;
                      const QJsonValue limit = body->value(QStringLiteral("maxOutputTokens"));
                      if (!limit.isUndefined() && !limit.isNull()) {
                          const double v = limit.toDouble();
                          if (!limit.isDouble() || v != double(qint64(v))) {
                              p->send(HttpResponse::envelope(
                                  400, QStringLiteral("Field maxOutputTokens must be an integer")));
                              return;
                          }
                          maxTokens = qint64(v);
                      }
                      m_summary->generate(prompt, maxTokens).then(this, [p](SummaryResult result) {
                          p->send(envelopeOf(result.code, result.message, result.dataJson(), result.ok()));
                      });
                  });
}

} // namespace quorvel::server
