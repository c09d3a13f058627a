/*
 * Runs and supervises a quorvel-server child on a loopback port for this user. start() picks the
 * port and loads or creates three secrets in the keychain. It then adopts a healthy server named
 * in the data folder's state file, or else creates the local account once and spawns the child,
 * waiting for its "listening" line. Readiness, a failure to start and an early exit all end that
 * wait through attemptEnded; after readiness, an unexpected exit goes to childFinished, which
 * respawns on the same port up to restartLimit times. stop() ends an owned child and removes the
 * state file.
 */
#include "app/LocalServer.h"

#include "backend/KeychainService.h"
#include "base/Async.h"
#include "base/DebugLog.h"
#include "base/TaskHandle.h"
#include "base/TextHelpers.h"

#include <QCoreApplication>
#include <QCoroProcess>
#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTcpServer>

#include <csignal>
#include <sys/prctl.h>

namespace quorvel {

namespace {

// Keychain entry names; with different names the next start finds nothing and creates fresh
// secrets.
const QString kSigningKeyAccount = QStringLiteral("quorvel.local-server.signing-key");
const QString kTokenSecretAccount = QStringLiteral("quorvel.local-server.token-secret");
const QString kPasswordAccount = QStringLiteral("quorvel.local-server.password");

QString randomSecret() {
    QByteArray bytes(32, Qt::Uninitialized);
    // 32 bytes filled as 8 words from the system generator; base64 turns them into a 44-character
    // string.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(bytes.toBase64());
}

// A secret from the secret store, made and stored the first time; empty when the store fails.
QCoro::Task<QString> storedSecret(std::shared_ptr<KeychainService> keychain, QString account) {
    QCoro::Task<KeychainResult<std::optional<QByteArray>>> reading = keychain->read(account);
    const KeychainResult<std::optional<QByteArray>> read = co_await reading;
    if (const auto* bytes = std::get_if<std::optional<QByteArray>>(&read);
        bytes && *bytes && !(*bytes)->isEmpty())
        co_return QString::fromUtf8(**bytes);
    // A read error gives an empty result without writing, so a secret that could not be read is
    // never overwritten.
    if (std::holds_alternative<KeychainError>(read))
        co_return QString();
    const QString secret = randomSecret();
    QCoro::Task<KeychainResult<KeychainDone>> saving = keychain->save(secret.toUtf8(), account);
    const KeychainResult<KeychainDone> saved = co_await saving;
    // The new secret is returned only once it is saved; otherwise empty, which prepareSecrets
    // treats as failure.
    co_return std::holds_alternative<KeychainDone>(saved) ? secret : QString();
}

quint16 freeLoopbackPort() {
    QTcpServer probe;
    // Port 0 lets the system choose; the probe closes at scope end, which frees the port for the
    // child, and 0 is returned when listening fails.
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// The environment of the child: the user's, without settings meant for a server of their own
// (a QUORVEL_DATABASE_URL would send the local account elsewhere).
QProcessEnvironment childEnvironment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Every QUORVEL_ variable is dropped; spawn() then adds back only the two secrets it sets.
    for (const QString& name : environment.keys()) {
        if (name.startsWith(QLatin1String("QUORVEL_")))
            environment.remove(name);
    }
    return environment;
}

QString serverError(const QString& detail) {
    return localizedText(QStringLiteral("Quorvel could not start its server on this computer: %1"))
        .arg(detail);
}

} // namespace

LocalServer::LocalServer(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options)) {}

LocalServer::~LocalServer() {
    stop();
}

QString LocalServer::defaultProgram() {
    const QString beside =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("quorvel-server"));
    if (QFileInfo(beside).isExecutable())
        return beside;
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("quorvel-server"));
    // When neither location has the program, the path beside the application is still returned, so
    // the start fails with the process's own error.
    return onPath.isEmpty() ? beside : onPath;
}

QUrl LocalServer::baseUrl() const {
    if (m_port == 0)
        return {};
    return QUrl(QStringLiteral("http://127.0.0.1:%1/api/v1").arg(m_port));
}

qint64 LocalServer::processId() const {
    // Zero for an adopted server, since no child is owned then.
    return m_child && m_child->state() == QProcess::Running ? m_child->processId() : 0;
}

QString LocalServer::stateFile() const {
    return QDir(m_options.dataDirectory).filePath(QStringLiteral("server.json"));
}

void LocalServer::setState(State state) {
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged();
}

void LocalServer::fail(const QString& message) {
    m_error = message;
    debugLog(QStringLiteral("[LocalServer] ") + message);
    setState(State::failed);
    // Also emitted during start(); LocalAccountMode ignores it while it is starting.
    emit failed(message);
}

QCoro::Task<bool> LocalServer::start() {
    // A second call while starting returns false at once instead of waiting; a call while running
    // returns true.
    if (m_state == State::starting || m_state == State::running)
        co_return m_state == State::running;
    // Reset on each start, so a new start gets the full restart allowance and no stale error.
    m_stopping = false;
    m_shared = false;
    m_restarts = 0;
    m_error.clear();
    // Before anything waits, so that whoever builds clients for this server knows its address.
    if (m_port == 0)
        m_port = freeLoopbackPort();
    setState(State::starting);
    if (m_port == 0) {
        fail(serverError(QStringLiteral("no free port on 127.0.0.1")));
        co_return false;
    }
    // The folder is made owner-only before anything is written to it; if either step fails, the
    // start fails and the message names the folder.
    if (!QDir().mkpath(m_options.dataDirectory) ||
        !QFile::setPermissions(m_options.dataDirectory,
                               QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        fail(serverError(m_options.dataDirectory));
        co_return false;
    }
    QCoro::Task<bool> secrets = prepareSecrets();
    // The helpers call fail() themselves, so only false is passed on here and below.
    if (!co_await secrets)
        co_return false;
    QCoro::Task<bool> adopted = adoptRunningServer();
    // An adopted server skips account creation and spawning.
    if (co_await adopted) {
        setState(State::running);
        co_return true;
    }
    QCoro::Task<bool> account = ensureAccount();
    if (!co_await account)
        co_return false;
    QCoro::Task<bool> spawned = spawn();
    if (!co_await spawned)
        co_return false;
    setState(State::running);
    co_return true;
}

QCoro::Task<bool> LocalServer::prepareSecrets() {
    QPointer<LocalServer> self(this);
    std::shared_ptr<KeychainService> keychain = m_options.keychain;
    QCoro::Task<QString> signing = storedSecret(keychain, kSigningKeyAccount);
    const QString signingKey = co_await signing;
    QCoro::Task<QString> token = storedSecret(keychain, kTokenSecretAccount);
    const QString tokenSecret = co_await token;
    QCoro::Task<QString> password = storedSecret(keychain, kPasswordAccount);
    const QString accountPassword = co_await password;
    if (!self)
        co_return false;
    // An empty secret means the store failed; secrets created before that failure stay stored.
    if (signingKey.isEmpty() || tokenSecret.isEmpty() || accountPassword.isEmpty()) {
        fail(serverError(localizedText(QStringLiteral("the secret store could not be used"))));
        co_return false;
    }
    m_signingKey = signingKey;
    m_tokenSecret = tokenSecret;
    m_password = accountPassword;
    co_return true;
}

// A server left by another process of this user on the same folder (the state file names it) is
// used when it still answers.
QCoro::Task<bool> LocalServer::adoptRunningServer() {
    QFile file(stateFile());
    if (!file.open(QIODevice::ReadOnly))
        co_return false;
    const QJsonObject recorded = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    const qint64 pid = recorded.value(QStringLiteral("pid")).toInteger();
    const int port = recorded.value(QStringLiteral("port")).toInt();
    // Signal 0 only checks that the process exists; an invalid pid or port rejects the record
    // without any request.
    if (pid <= 0 || port <= 0 || port > 65535 || ::kill(pid_t(pid), 0) != 0)
        co_return false;
    QPointer<LocalServer> self(this);
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/api/v1/health").arg(port)));
    // A health check taking longer than 5 seconds counts as unhealthy.
    request.setTransferTimeout(5000);
    QNetworkReply* reply = network.get(request);
    QCoro::Task<bool> answered = awaitReply(TaskHandle(), reply);
    const bool done = co_await answered;
    const bool healthy = done && reply->error() == QNetworkReply::NoError &&
                         reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
    reply->deleteLater();
    if (!self || !healthy)
        co_return false;
    // The recorded port replaces the one chosen at start, so baseUrl() must be read again after
    // start() finishes.
    m_port = quint16(port);
    // Shared: stop() leaves this server running, because no child is owned.
    m_shared = true;
    debugLog(QStringLiteral("[LocalServer] Using the server another Quorvel started on port %1").arg(port));
    co_return true;
}

QCoro::Task<bool> LocalServer::ensureAccount() {
    const QString marker = QDir(m_options.dataDirectory).filePath(QStringLiteral("account-created"));
    // The marker records an earlier successful creation, so the command runs only while the marker
    // is absent.
    if (QFileInfo::exists(marker))
        co_return true;
    QPointer<LocalServer> self(this);
    QProcess adding;
    adding.setProcessEnvironment(childEnvironment());
    adding.start(m_options.program,
                 {QStringLiteral("user"), QStringLiteral("add"), QString::fromLatin1(kAccountEmail),
                  QStringLiteral("--data-dir"), m_options.dataDirectory});
    // The password is sent on standard input with a newline, and the channel is closed so the
    // command sees end of input.
    adding.write(m_password.toUtf8() + '\n');
    adding.closeWriteChannel();
    QCoro::Task<bool> finishing = qCoro(adding).waitForFinished(m_options.startTimeout);
    const bool finished = co_await finishing;
    if (!self)
        co_return false;
    const QString problem = QString::fromUtf8(adding.readAllStandardError()).trimmed();
    // "already exists": made by an earlier start whose marker was lost; its password is ours.
    if (!finished || adding.exitStatus() != QProcess::NormalExit ||
        (adding.exitCode() != 0 && !problem.contains(QLatin1String("already exists")))) {
        fail(serverError(problem.isEmpty() ? adding.errorString() : problem));
        co_return false;
    }
    // Opening the file for writing creates the empty marker.
    QFile(marker).open(QIODevice::WriteOnly);
    co_return true;
}

QCoro::Task<bool> LocalServer::spawn() {
    QPointer<LocalServer> self(this);
    m_ready = false;
    m_output.clear();
    auto* child = new QProcess(this);
    m_child = child;
    QProcessEnvironment environment = childEnvironment();
    // Secrets through the environment, which other users cannot read, never on the command line.
    environment.insert(QStringLiteral("QUORVEL_SIGNING_KEY"), m_signingKey);
    environment.insert(QStringLiteral("QUORVEL_JWT_SECRET"), m_tokenSecret);
    child->setProcessEnvironment(environment);
    child->setProcessChannelMode(QProcess::SeparateChannels);
    // The server must not outlive the application, whatever ends it.
    child->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    connect(child, &QProcess::readyReadStandardOutput, this, [this, child] {
        m_output += child->readAllStandardOutput();
        // Output is collected because the ready line may arrive split across reads.
        if (!m_ready && m_output.contains("quorvel-server listening on")) {
            m_ready = true;
            emit attemptEnded();
        }
    });
    // The log goes nowhere but the debug log; unread, a full pipe would stall the server.
    connect(child, &QProcess::readyReadStandardError, this,
            [child] { debugLog(QString::fromUtf8(child->readAllStandardError()).trimmed()); });
    connect(child, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Other process errors are left to the finished handler.
        if (error == QProcess::FailedToStart && !m_ready)
            emit attemptEnded();
    });
    connect(child, &QProcess::finished, this, [this, child] {
        // Exits of a child that was abandoned or replaced are ignored.
        if (child != m_child)
            return;
        if (!m_ready)
            emit attemptEnded();
        else
            childFinished();
    });
    child->start(m_options.program,
                 {QStringLiteral("serve"), QStringLiteral("--listen"),
                  QStringLiteral("127.0.0.1:%1").arg(m_port), QStringLiteral("--insecure-http"),
                  QStringLiteral("--data-dir"), m_options.dataDirectory});
    // Resumes on the first attemptEnded or after startTimeout, whichever comes first; m_ready then
    // tells which.
    auto ended = qCoro(this, &LocalServer::attemptEnded, m_options.startTimeout);
    co_await ended;
    if (!self)
        co_return false;
    if (!m_ready) {
        const QString detail = child->error() == QProcess::FailedToStart
                                   ? child->errorString()
                                   : localizedText(QStringLiteral("it did not answer"));
        // The child is detached before it is killed, so the finished handler ignores its exit.
        m_child = nullptr;
        child->kill();
        child->deleteLater();
        fail(serverError(detail));
        co_return false;
    }
    // QSaveFile replaces the record whole; if it cannot be written, the only effect is that no
    // other process can adopt this server.
    QSaveFile state(stateFile());
    if (state.open(QIODevice::WriteOnly)) {
        state.write(QJsonDocument(QJsonObject{{QStringLiteral("pid"), child->processId()},
                                              {QStringLiteral("port"), int(m_port)}})
                        .toJson(QJsonDocument::Compact));
        state.commit();
    }
    debugLog(QStringLiteral("[LocalServer] Started on port %1").arg(m_port));
    co_return true;
}

void LocalServer::childFinished() {
    // Exits during stop(), or outside the running state, are not restarts.
    if (m_stopping || m_state != State::running)
        return;
    if (m_child)
        m_child->deleteLater();
    m_child = nullptr;
    // With the default limit of 1, the first unexpected exit is restarted and the second fails the
    // mode; the state file is removed so nobody adopts the dead server.
    if (m_restarts >= m_options.restartLimit) {
        QFile::remove(stateFile());
        fail(localizedText(
            QStringLiteral("Quorvel's server on this computer stopped again after a restart. Quit "
                           "and start Quorvel again to keep working on this computer.")));
        return;
    }
    ++m_restarts;
    debugLog(QStringLiteral("[LocalServer] The server stopped; starting it again"));
    QPointer<LocalServer> self(this);
    // The same port: clients made for the first child keep working.
    [](QPointer<LocalServer> server) -> QCoro::Task<> {
        // The state stays running while the child respawns; a failed spawn() calls fail() itself,
        // so only success is announced here.
        QCoro::Task<bool> spawned = server->spawn();
        const bool ok = co_await spawned;
        if (server && ok)
            emit server->restarted();
    }(self);
}

void LocalServer::stop() {
    // Set first, so that childFinished treats this exit as intended.
    m_stopping = true;
    if (m_child) {
        QProcess* child = m_child;
        m_child = nullptr;
        // Disconnected so that none of this object's handlers run for this child again.
        child->disconnect(this);
        child->terminate();
        // Quitting: the server gets a moment to close its database, then it is ended.
        if (!child->waitForFinished(3000))
            child->kill();
        child->waitForFinished(1000);
        delete child;
        // Only an owned child's state file is removed; an adopted server keeps its record.
        QFile::remove(stateFile());
    }
    m_shared = false;
    // Reaches stopped from any state, including failed.
    setState(State::stopped);
}

} // namespace quorvel
