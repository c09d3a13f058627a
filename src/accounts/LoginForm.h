#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

namespace quorvel {

class AuthenticationManager;
class GoogleSignIn;
class SettingsStore;

// What the sign-in screen holds and does: the fields, "Remember me", the remembered address and
// the sign-in itself. The screen draws it; it lives as long as the screen.
class LoginForm : public QObject {
    Q_OBJECT

public:
    LoginForm(AuthenticationManager& account, SettingsStore& settings, QObject* parent = nullptr);

    AuthenticationManager& account() const { return *m_account; }

    QString email() const { return m_email; }
    void setEmail(const QString& email);
    QString password() const { return m_password; }
    void setPassword(const QString& password);
    bool rememberMe() const { return m_rememberMe; }
    void setRememberMe(bool remember);
    void toggleRememberMe() { setRememberMe(!m_rememberMe); }
    bool attemptedAutoFill() const { return m_attemptedAutoFill; }

    // The screen appeared: offers the remembered address, once in this form's life.
    void appear();
    bool canLogin() const;
    // The Login button.
    void submit();
    // Return in either field: signs in whenever both fields are filled, even while a sign-in runs.
    void returnPressed();

    // The Google button: the browser sign-in, then the account call with its ID token. Outlives
    // the screen safely: it holds neither the form nor the screen.
    static QCoro::Task<> signInWithGoogle(QPointer<GoogleSignIn> google,
                                          QPointer<AuthenticationManager> account);

signals:
    void changed();

private:
    QPointer<AuthenticationManager> m_account;
    SettingsStore& m_settings;
    QString m_email;
    QString m_password;
    bool m_rememberMe = false;
    bool m_attemptedAutoFill = false;
};

} // namespace quorvel
