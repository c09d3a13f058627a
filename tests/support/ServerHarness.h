#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace quorvel::test {

using Headers = QList<QPair<QString, QString>>;

struct HttpResult {
    int status = 0; // 0: no HTTP answer (connection failed)
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    QString transportError;

    QJsonObject json() const;
    int code() const { return json().value(QStringLiteral("code")).toInt(-1); }
    QString message() const { return json().value(QStringLiteral("message")).toString(); }
    QJsonObject data() const { return json().value(QStringLiteral("data")).toObject(); }
    QByteArray header(const QByteArray& name) const;
};

// Makes sure a QCoreApplication exists (GoogleTest's main does not create one).
void ensureApplication();

// Runs the event loop for `ms` milliseconds.
void waitMs(int ms);

// X-Hash for a signed request, computed the way the client computes it.
QByteArray signatureFor(const QByteArray& method, const QString& path, qint64 timestamp,
                        const QByteArray& key);

// One quorvel-server process on 127.0.0.1 with a port chosen by the server.
class ServerProcess {
public:
    ServerProcess();
    ~ServerProcess();

    // Defaults: --insecure-http --dev; turn off before start().
    void setInsecureHttp(bool on) { m_insecure = on; }
    void setDev(bool on) { m_dev = on; }
    void addArgs(const QStringList& args) { m_extraArgs << args; }
    void setEnv(const QString& name, const QString& value) { m_env.insert(name, value); }
    // Lowers the process's limit of open descriptors (RLIMIT_NOFILE), as a small host would have.
    void setOpenFileLimit(int limit) { m_openFileLimit = limit; }
    // Writes JSON configuration to the data directory and passes it with --config.
    void writeConfig(const QByteArray& json);
    // The CA that signs the HTTPS certificate when TLS is on.
    QString dataDir() const { return m_dataDir.path(); }

    bool start(int timeoutMs = 20000);
    void stop();
    bool running() const { return m_process && m_process->state() == QProcess::Running; }
    // Standard output and error so far, for failure messages.
    QString output();

    QString baseUrl() const { return m_baseUrl; } // ".../api/v1"
    quint16 port() const { return m_port; }

    HttpResult request(const QByteArray& method, const QString& path, const QByteArray& body = {},
                       const Headers& headers = {}, const QByteArray& contentType = "application/json");
    HttpResult get(const QString& path, const Headers& headers = {}) {
        return request("GET", path, {}, headers);
    }
    HttpResult post(const QString& path, const QJsonObject& body, const Headers& headers = {});
    // Sends raw bytes on a fresh TCP connection and returns what comes back until the server
    // closes or `timeoutMs` passes.
    QByteArray raw(const QByteArray& bytes, int timeoutMs = 5000);
    // Trust this CA file for HTTPS requests.
    void setCaFile(const QString& path) { m_caFile = path; }

    // Runs `quorvel-server user ...` against this server's data directory.
    int userCommand(const QStringList& args, const QByteArray& stdinText = {}, QByteArray* out = nullptr);
    // Creates the account through the command line and signs in; returns the token (empty on failure).
    QString createUserAndLogin(const QString& email, const QString& password);
    QString login(const QString& email, const QString& password, HttpResult* result = nullptr);

    static QString binary();

private:
    QTemporaryDir m_dataDir;
    std::unique_ptr<QProcess> m_process;
    QProcessEnvironment m_env;
    QStringList m_extraArgs;
    QString m_configFile;
    QString m_caFile;
    bool m_insecure = true;
    bool m_dev = true;
    int m_openFileLimit = 0;
    QString m_baseUrl;
    quint16 m_port = 0;
    QByteArray m_stdout;
    QByteArray m_stderr;
};

// Sends each request (raw HTTP, ending with "Connection: close") on its own connection, all before
// any answer is read, with the event loop running; returns the answers in order (status 0 for a
// connection that gave none within the time).
QList<HttpResult> sendAllAtOnce(quint16 port, const QList<QByteArray>& requests, int timeoutMs = 60000);
// A JSON POST to /api/v1`path` in the raw form sendAllAtOnce takes, with a bearer token if given.
QByteArray rawJsonPost(const QString& path, const QJsonObject& body, const QString& bearerToken = {});

// Generates a self-signed certificate for 127.0.0.1 with the openssl command; returns false if
// it cannot.
bool makeSelfSignedCertificate(const QString& dir, QString* certFile, QString* keyFile);

} // namespace quorvel::test
