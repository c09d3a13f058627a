/*
 * Holds the sign-in screen's fields and starts sign-ins for it. Changes to the fields, and the
 * manager's loading and error changes, all come out as one changed signal for the screen to
 * redraw. submit hands copies of the fields to a free coroutine, and signInWithGoogle is static
 * for the same reason. The remembered address is written or removed only after a sign-in succeeds.
 */
#include "accounts/LoginForm.h"

#include "accounts/AuthenticationManager.h"
#include "accounts/GoogleSignIn.h"
#include "base/SettingsStore.h"

namespace quorvel {

namespace {

const QString kRememberedEmailKey = QStringLiteral("rememberedEmail");

// Runs on after the screen is gone (a sign-in replaces it): it works only on what it was given,
// never on the form.
QCoro::Task<> signIn(QPointer<AuthenticationManager> account, SettingsStore* settings, QString email,
                     QString password, bool rememberMe) {
    // account is checked as non-null by submit before this call; it can vanish during the await,
    // hence the check below.
    QCoro::Task<> login = account->login(email, password);
    co_await login;
    // A failed or abandoned sign-in leaves the stored address as it was.
    if (!account || !account->isAuthenticated())
        co_return;
    if (rememberMe)
        settings->setString(kRememberedEmailKey, email);
    else
        settings->remove(kRememberedEmailKey);
}

} // namespace

LoginForm::LoginForm(AuthenticationManager& account, SettingsStore& settings, QObject* parent)
    : QObject(parent)
    , m_account(&account)
    , m_settings(settings) {
    // Forwarded so canLogin, which reads isLoading, and the shown error are re-read.
    connect(&account, &AuthenticationManager::isLoadingChanged, this, &LoginForm::changed);
    connect(&account, &AuthenticationManager::errorMessageChanged, this, &LoginForm::changed);
}

void LoginForm::setEmail(const QString& email) {
    if (m_email == email)
        return;
    m_email = email;
    emit changed();
}

void LoginForm::setPassword(const QString& password) {
    if (m_password == password)
        return;
    m_password = password;
    emit changed();
}

void LoginForm::setRememberMe(bool remember) {
    if (m_rememberMe == remember)
        return;
    m_rememberMe = remember;
    emit changed();
}

void LoginForm::appear() {
    if (m_attemptedAutoFill)
        return;
    // Set even when nothing is remembered, so a later appear never fills the fields over what the
    // user typed; only the address is restored, never the password.
    m_attemptedAutoFill = true;
    const QString remembered = m_settings.string(kRememberedEmailKey);
    if (remembered.isEmpty())
        return;
    m_email = remembered;
    m_rememberMe = true;
    emit changed();
}

bool LoginForm::canLogin() const {
    return m_account && !m_account->isLoading() && !m_email.isEmpty() && !m_password.isEmpty();
}

void LoginForm::submit() {
    if (!m_account)
        return;
    // Not awaited: the task runs on by itself with copies of the fields.
    signIn(m_account, &m_settings, m_email, m_password, m_rememberMe);
}

QCoro::Task<> LoginForm::signInWithGoogle(QPointer<GoogleSignIn> google,
                                          QPointer<AuthenticationManager> account) {
    if (!google || !account)
        co_return;
    // An error from an earlier attempt is cleared before the browser opens.
    account->setErrorMessage(QString());
    QCoro::Task<GoogleSignIn::Result> browser = google->signIn();
    const GoogleSignIn::Result result = co_await browser;
    // The browser may stay open for minutes, and the manager can be gone by the time it answers.
    if (!account)
        co_return;
    if (!result.succeeded()) {
        // Closing or cancelling the browser sign-in is the user's choice, not a failure.
        account->setErrorMessage(result.kind == GoogleAuthError::signInCancelled
                                     ? result.error
                                     : QStringLiteral("Google sign-in failed: ") + result.error);
        co_return;
    }
    // A succeeded result may carry no ID token; it is passed on as it is.
    QCoro::Task<> login = account->loginWithGoogle(result.idToken);
    co_await login;
}

void LoginForm::returnPressed() {
    if (!m_email.isEmpty() && !m_password.isEmpty())
        submit();
}

} // namespace quorvel
