// Reset codes are mailed over SMTP, and only after STARTTLS.
#include "support/ServerHarness.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

using namespace quorvel::test;

namespace {

// A small SMTP receiver: offers STARTTLS (or refuses it), accepts AUTH PLAIN and one message.
class SmtpReceiver : public QTcpServer {
public:
    // Loads the first certificate in certFile and reads the key as an EC key. Then it listens on
    // an OS-chosen localhost port, which the tests read back with serverPort(). offerTls decides
    // whether EHLO advertises STARTTLS and whether STARTTLS is accepted or answered with 502.
    SmtpReceiver(const QString& certFile, const QString& keyFile, bool offerTls)
        : m_offerTls(offerTls) {
        m_cert = QSslCertificate::fromPath(certFile).value(0);
        QFile kf(keyFile);
        kf.open(QIODevice::ReadOnly);
        m_key = QSslKey(kf.readAll(), QSsl::Ec);
        listen(QHostAddress::LocalHost, 0);
    }

    QStringList commandsInClear; // every command received before TLS was up
    // Commands received after the TLS handshake has completed; the tests look for RCPT TO here.
    QStringList commandsEncrypted;
    // Raw DATA lines up to, but not including, the lone dot line that ends the message.
    QByteArray message;
    bool done = false;

protected:
    // Each connection gets its own QSslSocket owned by the receiver. The socket is given the
    // certificate and key up front so that STARTTLS can start a server handshake later. It is
    // greeted at once with 220, since in SMTP the server speaks first.
    void incomingConnection(qintptr handle) override {
        auto* s = new QSslSocket(this);
        s->setSocketDescriptor(handle);
        s->setLocalCertificate(m_cert);
        s->setPrivateKey(m_key);
        connect(s, &QSslSocket::readyRead, this, [this, s] { onData(s); });
        s->write("220 test.local ESMTP\r\n");
    }

private:
    // Handles every complete line that is available. Inside DATA, lines are appended to message
    // until the lone dot. Otherwise the trimmed line is logged to the clear or encrypted list,
    // depending on the socket's state at that moment, and the upper-cased verb picks a fixed
    // reply.
    void onData(QSslSocket* s) {
        while (s->canReadLine()) {
            const QByteArray line = s->readLine();
            if (m_inData) {
                if (line == ".\r\n") {
                    m_inData = false;
                    s->write("250 queued\r\n");
                } else {
                    message += line;
                }
                continue;
            }
            const QByteArray cmd = line.trimmed();
            (s->isEncrypted() ? commandsEncrypted : commandsInClear) << QString::fromLatin1(cmd);
            const QByteArray verb = cmd.split(' ').value(0).toUpper();
            if (verb == "EHLO") {
                s->write(m_offerTls && !s->isEncrypted()
                             ? "250-test.local\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"
                             : "250-test.local\r\n250 AUTH PLAIN\r\n");
            } else if (verb == "STARTTLS") {
                if (!m_offerTls) {
                    s->write("502 not here\r\n");
                } else {
                    // The 220 is written before the handshake starts, so the client gets the
                    // go-ahead in plain text before the same socket switches to TLS.
                    s->write("220 go ahead\r\n");
                    s->startServerEncryption();
                }
            } else if (verb == "AUTH") {
                // Any credentials are accepted. The tests only check whether AUTH arrived in the
                // clear or encrypted.
                s->write("235 ok\r\n");
            } else if (verb == "MAIL" || verb == "RCPT") {
                s->write("250 ok\r\n");
            } else if (verb == "DATA") {
                m_inData = true;
                s->write("354 go on\r\n");
            } else if (verb == "QUIT") {
                s->write("221 bye\r\n");
                s->disconnectFromHost();
                done = true;
            } else {
                s->write("500 what\r\n");
            }
        }
    }

    bool m_offerTls;
    bool m_inData = false;
    QSslCertificate m_cert;
    QSslKey m_key;
};

// Points the server's mail settings at the receiver. ca_file is the self-signed certificate the
// receiver presents, so the server can verify it during STARTTLS. The 10 s timeout is below the
// tests' 15 s wait.
void configure(ServerProcess& server, quint16 port, const QString& cert) {
    server.writeConfig(
        QJsonDocument(
            QJsonObject{{QStringLiteral("smtp"),
                         QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                                     {QStringLiteral("port"), port},
                                     {QStringLiteral("from"), QStringLiteral("noreply@quorvel.test")},
                                     {QStringLiteral("username"), QStringLiteral("mailer")},
                                     {QStringLiteral("password"), QStringLiteral("mail-secret")},
                                     {QStringLiteral("ca_file"), cert},
                                     {QStringLiteral("timeout"), QStringLiteral("10s")}}}})
            .toJson());
}

} // namespace

TEST(ResetMail, CodeIsMailedOverStartTls) {
    ServerProcess server;
    QString cert, key;
    ASSERT_TRUE(makeSelfSignedCertificate(server.dataDir(), &cert, &key));
    SmtpReceiver smtp(cert, key, true);
    configure(server, smtp.serverPort(), cert);
    ASSERT_TRUE(server.start()) << qPrintable(server.output());
    ASSERT_FALSE(
        server.createUserAndLogin(QStringLiteral("mail@example.com"), QStringLiteral("secret1")).isEmpty());

    // The reply carries dev_code, which the mail must contain. The mail session itself is only
    // known to be over once the receiver sees QUIT, hence the polling loop.
    HttpResult sent = server.post(QStringLiteral("/auth/send_code"),
                                  {{QStringLiteral("email"), QStringLiteral("mail@example.com")}});
    ASSERT_EQ(sent.code(), 200);
    const QString code = sent.data().value(QStringLiteral("dev_code")).toString();
    QElapsedTimer t;
    t.start();
    while (!smtp.done && t.elapsed() < 15000)
        waitMs(50);
    ASSERT_TRUE(smtp.done) << qPrintable(server.output());
    // Exactly two commands in the clear, EHLO then STARTTLS, means AUTH, MAIL, RCPT and the
    // message all went over TLS.
    EXPECT_EQ(smtp.commandsInClear.size(), 2) << qPrintable(smtp.commandsInClear.join(QLatin1Char('|')));
    EXPECT_TRUE(smtp.commandsInClear.value(1).startsWith(QLatin1String("STARTTLS")));
    EXPECT_TRUE(smtp.commandsEncrypted.contains(QStringLiteral("RCPT TO:<mail@example.com>")));
    EXPECT_TRUE(smtp.message.contains(code.toLatin1())) << smtp.message.constData();
    EXPECT_TRUE(smtp.message.contains("To: <mail@example.com>"));
    EXPECT_FALSE(server.output().contains(code)) << "the code is never logged";
}

TEST(ResetMail, NothingIsSentWithoutStartTls) {
    ServerProcess server;
    QString cert, key;
    ASSERT_TRUE(makeSelfSignedCertificate(server.dataDir(), &cert, &key));
    SmtpReceiver smtp(cert, key, false);
    configure(server, smtp.serverPort(), cert);
    ASSERT_TRUE(server.start()) << qPrintable(server.output());
    ASSERT_FALSE(
        server.createUserAndLogin(QStringLiteral("plain@example.com"), QStringLiteral("secret1")).isEmpty());
    // The HTTP answer is 200 even though the mail cannot be sent, so the failure shows only as
    // mail_failed in the server output.
    EXPECT_EQ(server
                  .post(QStringLiteral("/auth/send_code"),
                        {{QStringLiteral("email"), QStringLiteral("plain@example.com")}})
                  .code(),
              200);
    QElapsedTimer t;
    t.start();
    while (!server.output().contains(QLatin1String("mail_failed")) && t.elapsed() < 15000)
        waitMs(50);
    EXPECT_TRUE(server.output().contains(QLatin1String("mail_failed")));
    // The server stops after the refused STARTTLS, so no credentials, envelope or message cross
    // the link in the clear.
    EXPECT_EQ(smtp.commandsInClear,
              (QStringList{QStringLiteral("EHLO quorvel-server"), QStringLiteral("STARTTLS")}));
    EXPECT_TRUE(smtp.message.isEmpty());
}
