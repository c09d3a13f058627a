#pragma once

#include "core/Config.h"

#include <QObject>
#include <QSslConfiguration>

#include <memory>
#include <optional>

namespace quorvel::server {

class AccessGate;
class AuthService;
struct AuthSettings;
class Database;
class GoogleVerifier;
class HttpFrontend;
class Mailer;
class SummaryService;
class TranslationService;
class VersionService;
class WebPages;
struct ListenPlan;
struct ServiceConfigs;

inline const QString kApiPrefix = QStringLiteral("/api/v1");

// "ADDRESS:PORT" / "[V6]:PORT"; "localhost" means 127.0.0.1.
bool parseListenAddress(const QString& text, QHostAddress* address, quint16* port, QString* error);

// Reads the token secret from the configuration, or from (creating if needed) the secret file.
std::optional<QByteArray> loadTokenSecret(const Config& config, const QString& dataDir, QString* error);

// Opens the database named by the configuration and brings its schema up to date.
std::unique_ptr<Database> openDatabase(const Config& config, QString* error);

// The whole service: storage, accounts, the wired-in translation, summary and version
// services, and the HTTP front.
class ServerApp : public QObject {
    Q_OBJECT
public:
    explicit ServerApp(Config config, QObject* parent = nullptr);
    ~ServerApp() override;

    // Everything up to a bound port; prints the ready line on success.
    bool start(QString* error);
    quint16 port() const { return m_port; }

private:
    void createServices(ServiceConfigs services, AuthSettings auth);
    void registerRoutes();
    bool listen(const ListenPlan& plan, QString* error);

    Config m_config;
    std::unique_ptr<Database> m_db;
    std::unique_ptr<HttpFrontend> m_http;
    GoogleVerifier* m_google = nullptr;
    Mailer* m_mailer = nullptr;
    AuthService* m_auth = nullptr;
    WebPages* m_pages = nullptr;
    TranslationService* m_translation = nullptr;
    SummaryService* m_summary = nullptr;
    std::unique_ptr<VersionService> m_version;
    std::unique_ptr<AccessGate> m_gate;
    bool m_devMode = false;
    quint16 m_port = 0;
};

} // namespace quorvel::server
