#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>

namespace quorvel {

class AuthenticationManager;

// What the password-reset screen holds and does: the fields, the code request with its
// countdown, and the reset. The screen draws it; it is made when the screen opens and discarded
// when it closes, so reopening starts empty. A request still running when the screen closes
// drops its result.
class PasswordResetForm : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kCountdownTick = std::chrono::seconds(1);
    static constexpr int kCountdownSeconds = 60;
    static constexpr int kMinimumPasswordLength = 6;

    explicit PasswordResetForm(AuthenticationManager& account,
                               std::chrono::milliseconds countdownTick = kCountdownTick,
                               QObject* parent = nullptr);
    ~PasswordResetForm() override;

    AuthenticationManager& account() const { return *m_account; }

    QString email() const { return m_email; }
    void setEmail(const QString& email);
    QString verificationCode() const { return m_verificationCode; }
    void setVerificationCode(const QString& code);
    QString newPassword() const { return m_newPassword; }
    void setNewPassword(const QString& password);
    QString confirmPassword() const { return m_confirmPassword; }
    void setConfirmPassword(const QString& password);

    bool isSendingCode() const { return m_isSendingCode; }
    bool isCodeSent() const { return m_isCodeSent; }
    int countdown() const { return m_countdown; }
    bool isCountdownRunning() const { return m_timer.isActive(); }
    bool showSuccess() const { return m_showSuccess; }
    void dismissSuccess();

    // The code button: its text, whether it may be pressed, and pressing it.
    QString codeButtonText() const;
    bool canRequestCode() const;
    void requestCode();

    // All fields fit: a valid address, a code, a new password of at least six characters (as a
    // reader counts them) typed the same twice.
    bool isFormValid() const;
    bool canReset() const;
    void submitReset();

    static int perceivedLength(const QString& text);

signals:
    void changed();

private:
    void startCountdown();
    void tick();
    void setSendingCode(bool sending);

    QPointer<AuthenticationManager> m_account;
    QString m_email;
    QString m_verificationCode;
    QString m_newPassword;
    QString m_confirmPassword;
    bool m_isSendingCode = false;
    bool m_isCodeSent = false;
    int m_countdown = 0;
    QTimer m_timer;
    bool m_showSuccess = false;
};

} // namespace quorvel
