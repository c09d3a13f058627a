#pragma once

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <memory>

namespace quorvel {

class KeychainService;

// The quorvel-server of the "On this computer" mode: a child process of the application on
// 127.0.0.1 (a free port, plain HTTP, which the application accepts only on loopback), with its
// data in a folder of the user's and its secrets (request-signing key, token secret, the local
// account's password) in the user's secret store. The child ends with the application, also when
// the application is killed. A server another application process started on the same folder is
// used as it is. A child that stops by itself is started once more on the same port; after that
// the mode has failed.
class LocalServer : public QObject {
    Q_OBJECT
public:
    enum class State { stopped, starting, running, failed };

    static constexpr char kAccountEmail[] = "me@this-computer.invalid";

    struct Options {
        QString program;
        QString dataDirectory;
        std::shared_ptr<KeychainService> keychain;
        // Restarts of a child that stopped by itself before the mode gives up.
        int restartLimit = 1;
        std::chrono::milliseconds startTimeout{30000};
    };

    explicit LocalServer(Options options, QObject* parent = nullptr);
    ~LocalServer() override;

    // quorvel-server beside this program (an installed or a built tree), else the one on PATH.
    static QString defaultProgram();

    // Chooses the port at once (baseUrl() is known when this returns to its caller for the first
    // time), then prepares secrets and the account and starts the child; true once it answers.
    QCoro::Task<bool> start();
    void stop();

    State state() const { return m_state; }
    QUrl baseUrl() const;
    quint16 port() const { return m_port; }
    QString signingKey() const { return m_signingKey; }
    QString accountPassword() const { return m_password; }
    // Why the last start failed or the server stopped; in the interface language.
    QString errorMessage() const { return m_error; }
    // The child's process id; 0 when none runs or the server belongs to another process.
    qint64 processId() const;
    bool isShared() const { return m_shared; }
    int restarts() const { return m_restarts; }

signals:
    void stateChanged();
    // The child stopped by itself and was started again.
    void restarted();
    // The child stopped and will not be started again; message says so in the interface language.
    void failed(const QString& message);
    // Internal: one attempt to start the child ended (ready or not).
    void attemptEnded();

private:
    QCoro::Task<bool> prepareSecrets();
    QCoro::Task<bool> ensureAccount();
    QCoro::Task<bool> adoptRunningServer();
    QCoro::Task<bool> spawn();
    void childFinished();
    void setState(State state);
    void fail(const QString& message);
    QString stateFile() const;

    Options m_options;
    State m_state = State::stopped;
    quint16 m_port = 0;
    QString m_signingKey;
    QString m_tokenSecret;
    QString m_password;
    QString m_error;
    bool m_shared = false;
    bool m_stopping = false;
    bool m_ready = false;
    int m_restarts = 0;
    QByteArray m_output;
    QPointer<QProcess> m_child;
};

} // namespace quorvel
