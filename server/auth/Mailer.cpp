/*
 * Sends one plain-text e-mail per Mailer::send call over SMTP. buildMessage turns the subject and
 * body into a complete DATA payload. A self-deleting SmtpSession then walks a fixed command
 * sequence (greeting, EHLO, optional STARTTLS and second EHLO, optional AUTH PLAIN, MAIL FROM,
 * RCPT TO, DATA, body, QUIT), advancing one Step per final server reply. The session reports its
 * outcome through a callback, which Mailer turns into the finished signal if the Mailer still
 * exists.
 */
#include "auth/Mailer.h"

#include "core/Log.h"

#include <QDateTime>
#include <QFile>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUuid>

namespace quorvel::server {

namespace {

// m_step names the reply the session is waiting for. Done means the outcome was reported and
// nothing further is acted on.
enum class Step { Greeting, Ehlo, StartTls, EhloSecure, Auth, MailFrom, RcptTo, Data, Body, Quit, Done };

class SmtpSession : public QObject {
public:
    SmtpSession(const SmtpSettings& s, QString to, QByteArray message, std::function<void(bool)> done)
        : m_settings(s)
        , m_to(std::move(to))
        , m_message(std::move(message))
        , m_done(std::move(done)) {
        // Certificates from caFile are added to the default CA list rather than replacing it.
        if (!m_settings.caFile.isEmpty()) {
            QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
            auto certs = QSslCertificate::fromPath(m_settings.caFile);
            auto all = conf.caCertificates();
            all.append(certs);
            conf.setCaCertificates(all);
            m_socket.setSslConfiguration(conf);
        }
        connect(&m_socket, &QIODevice::readyRead, this, &SmtpSession::onReadyRead);
        // After the TLS handshake, EHLO is sent again because capabilities offered before STARTTLS
        // no longer apply.
        connect(&m_socket, &QSslSocket::encrypted, this,
                [this] { command("EHLO " + localName(), Step::EhloSecure); });
        connect(&m_socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
            fail(QStringLiteral("TLS: ") + (errors.isEmpty() ? QString() : errors.first().errorString()));
        });
        // Errors after Done, such as those from the disconnect in finish, are ignored.
        connect(&m_socket, &QAbstractSocket::errorOccurred, this, [this] {
            if (m_step != Step::Done)
                fail(m_socket.errorString());
        });
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { fail(QStringLiteral("timeout")); });
        // One timer bounds the whole session, not each step.
        m_timer.start(m_settings.timeoutMs);
        m_socket.connectToHost(m_settings.host, quint16(m_settings.port));
    }

private:
    static QByteArray localName() { return "quorvel-server"; }

    void command(const QByteArray& line, Step next) {
        m_step = next;
        m_socket.write(line + "\r\n");
    }

    void onReadyRead() {
        while (m_socket.canReadLine()) {
            const QByteArray line = m_socket.readLine().trimmed();
            if (line.size() < 3)
                return fail(QStringLiteral("malformed reply"));
            // Continuation lines such as "250-SIZE" are skipped; only the final "250 " line of a
            // reply advances the session.
            if (line.size() > 3 && line[3] == '-')
                continue; // more lines of the same reply follow
            handleReply(line.left(3).toInt(), line);
            // Reading stops once the session has finished, since it is already scheduled for
            // deletion.
            if (m_step == Step::Done)
                return;
        }
    }

    void handleReply(int code, const QByteArray& line) {
        // 3xx counts as success because the server answers DATA with 354 before it takes the body.
        const bool ok = code >= 200 && code < 400;
        if (!ok)
            return fail(QStringLiteral("server replied %1").arg(QString::fromLatin1(line.left(200))));
        switch (m_step) {
        case Step::Greeting:
            command("EHLO " + localName(), Step::Ehlo);
            break;
        case Step::Ehlo:
            if (m_settings.startTls)
                command("STARTTLS", Step::StartTls);
            else
                authenticate();
            break;
        case Step::StartTls:
            m_socket.startClientEncryption();
            break;
        case Step::EhloSecure:
            authenticate();
            break;
        case Step::Auth:
            mailFrom();
            break;
        case Step::MailFrom:
            command("RCPT TO:<" + m_to.toUtf8() + ">", Step::RcptTo);
            break;
        case Step::RcptTo:
            command("DATA", Step::Data);
            break;
        case Step::Data:
            // The message already ends with the lone-dot terminator from buildMessage, so it is
            // written in one piece and the next reply is the acceptance.
            m_step = Step::Body;
            m_socket.write(m_message);
            break;
        case Step::Body:
            m_delivered = true;
            command("QUIT", Step::Quit);
            break;
        case Step::Quit:
            finish(true);
            break;
        case Step::Done:
            break;
        }
    }

    void authenticate() {
        if (m_settings.username.isEmpty())
            return mailFrom();
        // The AUTH PLAIN token is NUL, user name, NUL, password, base64-encoded. With no user
        // name, this step is skipped.
        const QByteArray token = QByteArray(1, '\0') + m_settings.username.toUtf8() + QByteArray(1, '\0') +
                                 m_settings.password.toUtf8();
        command("AUTH PLAIN " + token.toBase64(), Step::Auth);
    }

    void mailFrom() { command("MAIL FROM:<" + m_settings.from.toUtf8() + ">", Step::MailFrom); }

    void fail(const QString& why) {
        if (m_step == Step::Done)
            return;
        if (m_delivered)
            return finish(true); // the message was accepted; a failing QUIT does not matter
        logWarning(QStringLiteral("mail_failed"), {{QStringLiteral("reason"), why.left(300)}});
        finish(false);
    }

    // Reports the outcome, stops the timer and closes the socket. deleteLater then frees the
    // session, which has no parent and owns itself from the moment send creates it.
    void finish(bool delivered) {
        m_step = Step::Done;
        m_timer.stop();
        m_socket.disconnectFromHost();
        if (delivered)
            logInfo(QStringLiteral("mail_sent"));
        m_done(delivered);
        deleteLater();
    }

    SmtpSettings m_settings;
    QString m_to;
    QByteArray m_message;
    std::function<void(bool)> m_done;
    QSslSocket m_socket;
    QTimer m_timer;
    Step m_step = Step::Greeting;
    bool m_delivered = false;
};

QByteArray buildMessage(const QString& from, const QString& to, const QString& subject, const QString& body) {
    QByteArray text = body.toUtf8();
    text.replace("\r\n", "\n");
    // CRLF is first collapsed to LF so existing pairs are not doubled: "a\r\nb\nc" becomes
    // "a\r\nb\r\nc".
    text.replace("\n", "\r\n");
    // Dot-stuffing: a line that starts with "." gets another.
    if (text.startsWith('.'))
        text.prepend('.');
    // Every later line starting with a dot is stuffed too: "x\r\n.y" becomes "x\r\n..y".
    text.replace("\r\n.", "\r\n..");
    QByteArray m;
    m += "From: <" + from.toUtf8() + ">\r\n";
    m += "To: <" + to.toUtf8() + ">\r\n";
    // The subject is sent as a base64 UTF-8 encoded word so non-ASCII text survives in the header.
    m += "Subject: =?UTF-8?B?" + subject.toUtf8().toBase64() + "?=\r\n";
    m += "Date: " + QDateTime::currentDateTimeUtc().toString(Qt::RFC2822Date).toLatin1() + "\r\n";
    m += "Message-ID: <" + QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1() +
         "@quorvel-server>\r\n";
    m += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
         "8bit\r\n\r\n";
    m += text;
    // The terminator must start a line, so a body without a final line break gets one.
    if (!m.endsWith("\r\n"))
        m += "\r\n";
    m += ".\r\n";
    return m;
}

} // namespace

Mailer::Mailer(SmtpSettings settings, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings)) {}

void Mailer::send(const QString& to, const QString& subject, const QString& body) {
    // Without configuration, the message is dropped and finished is never emitted.
    if (!configured())
        return;
    new SmtpSession(m_settings, to, buildMessage(m_settings.from, to, subject, body),
                    [self = QPointer<Mailer>(this)](bool delivered) {
                        if (self)
                            emit self->finished(delivered);
                    });
}

} // namespace quorvel::server
