#pragma once

#include <QObject>
#include <QString>

namespace quorvel::server {

struct SmtpSettings {
    QString host;
    int port = 587;
    QString username;
    QString password;
    QString from;
    bool startTls = true;
    QString caFile;
    int timeoutMs = 30'000;
};

// Sends plain-text mail over SMTP, one connection per message, upgraded with STARTTLS before
// any credentials or content are sent. Delivery runs in the background; failures are logged.
class Mailer : public QObject {
    Q_OBJECT
public:
    explicit Mailer(SmtpSettings settings, QObject* parent = nullptr);

    bool configured() const { return !m_settings.host.isEmpty() && !m_settings.from.isEmpty(); }
    // `to` must already be a validated address (no line breaks).
    void send(const QString& to, const QString& subject, const QString& body);

signals:
    void finished(bool delivered); // for tests and diagnostics

private:
    SmtpSettings m_settings;
};

} // namespace quorvel::server
