/*
 * Runs the server binary as a child process for black-box tests and talks to it over HTTP, raw TCP
 * and its own command line. ServerProcess builds the arguments from its settings, starts the
 * binary on port 0 and reads its output until the ready line gives the base URL and port. request,
 * post and raw depend on those values, so they work only after start() has returned true. The
 * server and every user command share the object's temporary data directory and its filtered
 * environment. Free helpers create the application object, wait with events flowing, compute
 * request signatures and send many raw requests at once.
 */
#include "support/ServerHarness.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace quorvel::test {

void ensureApplication() {
    if (QCoreApplication::instance())
        return;
    // Static because QCoreApplication keeps references to argc and argv for its whole life; locals
    // would dangle once this function returns. The application is never deleted, so it lasts until
    // the test process exits.
    static int argc = 1;
    static char name[] = "server_tests";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

void waitMs(int ms) {
    // A local event loop keeps timers, sockets and process signals being handled during the wait,
    // which a plain sleep would not.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QByteArray signatureFor(const QByteArray& method, const QString& path, qint64 timestamp,
                        const QByteArray& key) {
    // The parts are joined with no separators. For example, "get", "/x", 100 and "k" hash the text
    // "GET/x100k", and the result is 64 hex characters.
    const QByteArray text = method.toUpper() + path.toUtf8() + QByteArray::number(timestamp) + key;
    return QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex();
}

QJsonObject HttpResult::json() const {
    return QJsonDocument::fromJson(body).object();
}

QByteArray HttpResult::header(const QByteArray& name) const {
    // The first pair whose name matches, ignoring case, wins. An absent header and an empty value
    // both give an empty result.
    for (const auto& [k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

bool makeSelfSignedCertificate(const QString& dir, QString* certFile, QString* keyFile) {
    *certFile = QDir(dir).filePath(QStringLiteral("cert.pem"));
    *keyFile = QDir(dir).filePath(QStringLiteral("key.pem"));
    QProcess p;
    p.start(QStringLiteral("openssl"),
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
             QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
             QStringLiteral("-nodes"), QStringLiteral("-keyout"), *keyFile, QStringLiteral("-out"), *certFile,
             QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
             QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
             QStringLiteral("subjectAltName=IP:127.0.0.1")});
    // False when openssl cannot start, takes longer than 30 s, exits nonzero or leaves no
    // certificate file.
    return p.waitForFinished(30000) && p.exitCode() == 0 && QFile::exists(*certFile);
}

QString ServerProcess::binary() {
    // Looks first in the environment, then at the build-time default, then uses the bare name,
    // which QProcess resolves through the PATH.
    const QString bin = qEnvironmentVariable("QUORVEL_SERVER_BIN");
    if (!bin.isEmpty())
        return bin;
#ifdef QUORVEL_SERVER_BIN_DEFAULT
    return QStringLiteral(QUORVEL_SERVER_BIN_DEFAULT);
#else
    return QStringLiteral("quorvel-server");
#endif
}

ServerProcess::ServerProcess()
    : m_env(QProcessEnvironment::systemEnvironment()) {
    ensureApplication();
    // Tests decide about these themselves.
    for (const QString& name : m_env.keys()) {
        if (name.startsWith(QLatin1String("QUORVEL_")) && name != QLatin1String("QUORVEL_SERVER_BIN"))
            m_env.remove(name);
    }
}

ServerProcess::~ServerProcess() {
    stop();
}

void ServerProcess::writeConfig(const QByteArray& json) {
    // Each call overwrites the same file, and every later start() passes it with --config.
    m_configFile = QDir(m_dataDir.path()).filePath(QStringLiteral("test-config.json"));
    QFile f(m_configFile);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(json);
}

bool ServerProcess::start(int timeoutMs) {
    // Starting again stops any earlier process and clears the captured output, so output() shows
    // only this run.
    stop();
    m_stdout.clear();
    m_stderr.clear();
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(m_env);
    QStringList args{QStringLiteral("serve"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                     QStringLiteral("--data-dir"), m_dataDir.path()};
    if (m_insecure)
        args << QStringLiteral("--insecure-http");
    if (m_dev)
        args << QStringLiteral("--dev");
    if (!m_configFile.isEmpty())
        args << QStringLiteral("--config") << m_configFile;
    args << m_extraArgs;
    if (m_openFileLimit > 0) {
        // Runs in the child before the binary is executed and lowers both the soft and the hard
        // limit. If that fails, the child exits with 97, so start() reports an exited server
        // instead of one running without the limit.
        m_process->setChildProcessModifier([limit = rlim_t(m_openFileLimit)] {
            const rlimit lowered{limit, limit};
            if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
                ::_exit(97);
        });
    }
    m_process->start(binary(), args);
    if (!m_process->waitForStarted(10000)) {
        m_stderr +=
            "[harness] cannot start " + binary().toUtf8() + ": " + m_process->errorString().toUtf8() + '\n';
        return false;
    }
    static const QRegularExpression ready(QStringLiteral("listening on (https?://[^\\s]+:(\\d+)/api/v1)"));
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        // The 100 ms wait lets the loop notice an exit or the timeout. On timeout the process is
        // left running for stop() or the destructor.
        m_process->waitForReadyRead(100);
        m_stdout += m_process->readAllStandardOutput();
        m_stderr += m_process->readAllStandardError();
        const auto m = ready.match(QString::fromUtf8(m_stdout));
        if (m.hasMatch()) {
            m_baseUrl = m.captured(1);
            m_port = quint16(m.captured(2).toUInt());
            return true;
        }
        if (m_process->state() != QProcess::Running) {
            m_stderr += QStringLiteral("\n[harness] server exited: status %1, code %2, %3\n")
                            .arg(int(m_process->exitStatus()))
                            .arg(m_process->exitCode())
                            .arg(m_process->errorString())
                            .toUtf8();
            return false;
        }
    }
    return false;
}

void ServerProcess::stop() {
    if (!m_process)
        return;
    // Terminate first so the server can shut down in order; kill only if it has not ended within 5
    // s.
    if (m_process->state() == QProcess::Running) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    // Leftover output is collected before the QProcess is destroyed, so output() still has it
    // after stop().
    m_stdout += m_process->readAllStandardOutput();
    m_stderr += m_process->readAllStandardError();
    m_process.reset();
}

QString ServerProcess::output() {
    if (m_process) {
        m_stdout += m_process->readAllStandardOutput();
        m_stderr += m_process->readAllStandardError();
    }
    // Only the last 8000 bytes of stderr are kept, so failure messages stay readable; stdout is
    // included whole.
    return QString::fromUtf8(m_stdout + "\n--- stderr ---\n" + m_stderr.right(8000));
}

HttpResult ServerProcess::request(const QByteArray& method, const QString& path, const QByteArray& body,
                                  const Headers& headers, const QByteArray& contentType) {
    // A fresh manager per request: no cookies or TLS settings carry over from earlier requests.
    QNetworkAccessManager nam;
    QNetworkAccessManager* network = &nam;
    QNetworkRequest req(QUrl(m_baseUrl + path));
    // AlwaysNetwork makes every request reach the server instead of being answered from a cache.
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setTransferTimeout(60000);
    if (!contentType.isEmpty())
        req.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    for (const auto& [name, value] : headers)
        req.setRawHeader(name.toUtf8(), value.toUtf8());
    // The CA file is added to the default CAs, so HTTPS requests accept a server started with the
    // self-signed certificate.
    if (!m_caFile.isEmpty()) {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.addCaCertificates(QSslCertificate::fromPath(m_caFile));
        req.setSslConfiguration(conf);
    }
    QNetworkReply* reply = network->sendCustomRequest(req, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Blocks in a nested event loop until the reply finishes. The 60 s transfer timeout bounds the
    // wait for a server that stalls.
    loop.exec();
    HttpResult r;
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.body = reply->readAll();
    for (const auto& pair : reply->rawHeaderPairs())
        r.headers.append(pair);
    // transportError is set only when there was no HTTP status at all. A 404 still carries its
    // status and body and leaves transportError empty.
    if (reply->error() != QNetworkReply::NoError && r.status == 0)
        r.transportError = reply->errorString();
    reply->deleteLater();
    return r;
}

HttpResult ServerProcess::post(const QString& path, const QJsonObject& body, const Headers& headers) {
    return request("POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact), headers);
}

QByteArray ServerProcess::raw(const QByteArray& bytes, int timeoutMs) {
    QTcpSocket socket;
    // Uses the port from the last successful start(). Returns empty if no connection is made
    // within 5 s.
    socket.connectToHost(QStringLiteral("127.0.0.1"), m_port);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(bytes);
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs && socket.state() == QAbstractSocket::ConnectedState) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
    }
    answer += socket.readAll();
    return answer;
}

int ServerProcess::userCommand(const QStringList& args, const QByteArray& stdinText, QByteArray* out) {
    QProcess p;
    p.setProcessEnvironment(m_env);
    QStringList all{QStringLiteral("user")};
    all << args << QStringLiteral("--data-dir") << m_dataDir.path();
    // A --database given through addArgs is passed on too, so user commands touch the same
    // database as the server.
    const qsizetype db = m_extraArgs.indexOf(QStringLiteral("--database"));
    if (db >= 0 && db + 1 < m_extraArgs.size())
        all << QStringLiteral("--database") << m_extraArgs[db + 1];
    if (!m_configFile.isEmpty())
        all << QStringLiteral("--config") << m_configFile;
    p.start(binary(), all);
    // The input is written and the channel closed, so a command reading a password sees end of
    // input after it. A crashed command returns -1.
    p.write(stdinText);
    p.closeWriteChannel();
    p.waitForFinished(30000);
    if (out)
        *out = p.readAllStandardOutput() + p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

QString ServerProcess::login(const QString& email, const QString& password, HttpResult* result) {
    // The fixed device id and client type make every login look like the same mobile device.
    HttpResult r =
        post(QStringLiteral("/auth/login"), {{QStringLiteral("email"), email},
                                             {QStringLiteral("password"), password},
                                             {QStringLiteral("device_id"), QStringLiteral("ku-TEST")},
                                             {QStringLiteral("client_type"), QStringLiteral("mobile")}});
    if (result)
        *result = r;
    // The token is read from data.token; a failed login gives an empty string.
    return r.data().value(QStringLiteral("token")).toString();
}

QString ServerProcess::createUserAndLogin(const QString& email, const QString& password) {
    // The password goes to the command's standard input, ending with a newline.
    if (userCommand({QStringLiteral("add"), email}, password.toUtf8() + '\n') != 0)
        return {};
    return login(email, password);
}

QList<HttpResult> sendAllAtOnce(quint16 port, const QList<QByteArray>& requests, int timeoutMs) {
    ensureApplication();
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    QList<QByteArray> answers(requests.size());
    for (qsizetype i = 0; i < requests.size(); ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket* socket = sockets.back().get();
        // Each socket writes its request only once it connects, so every connection is started
        // before any answer is read.
        QObject::connect(socket, &QTcpSocket::connected, socket,
                         [socket, request = requests[i]] { socket->write(request); });
        QObject::connect(socket, &QTcpSocket::readyRead, socket,
                         [socket, &answers, i] { answers[i] += socket->readAll(); });
        socket->connectToHost(QHostAddress::LocalHost, port);
    }
    // Connections still open at the end simply give no answer.
    (void)QTest::qWaitFor(
        [&] {
            // Finished when every socket is unconnected. The requests ask for Connection: close,
            // so the server closes each one after answering.
            return std::all_of(sockets.begin(), sockets.end(),
                               [](const auto& s) { return s->state() == QAbstractSocket::UnconnectedState; });
        },
        timeoutMs);
    QList<HttpResult> results;
    for (const QByteArray& answer : answers) {
        HttpResult r;
        const qsizetype headEnd = answer.indexOf("\r\n\r\n");
        // The status is the three digits after "HTTP/1.1 ", so "HTTP/1.1 429 ..." gives 429. The
        // body is everything after the head, not decoded from chunked form, and headers stay
        // empty.
        if (answer.startsWith("HTTP/1.1 ") && headEnd > 0) {
            r.status = answer.mid(9, 3).toInt();
            r.body = answer.mid(headEnd + 4);
        }
        results << r;
    }
    return results;
}

QByteArray rawJsonPost(const QString& path, const QJsonObject& body, const QString& bearerToken) {
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    // The header is added only for a non-empty token, which is encoded as Latin-1.
    const QByteArray authorization =
        bearerToken.isEmpty() ? QByteArray() : "Authorization: Bearer " + bearerToken.toLatin1() + "\r\n";
    return "POST /api/v1" + path.toUtf8() +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n" +
           authorization + "Content-Length: " + QByteArray::number(json.size()) + "\r\n\r\n" + json;
}

} // namespace quorvel::test
