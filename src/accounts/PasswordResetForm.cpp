/*
 * Holds the password-reset screen's state and runs its two server calls. Line edits feed the
 * setters, and each setter emits changed only on a real edit. The account's loading and error
 * signals are forwarded as the same changed, so a view needs one slot to redraw. requestCode and
 * submitReset each start a coroutine that awaits the account's request; only if both the form and
 * the account still exist does it record errors on the account and call back into the form. A
 * delivered code starts a countdown, driven by m_timer, that blocks a new request until it reaches
 * zero.
 */
#include "accounts/PasswordResetForm.h"

#include "accounts/AuthenticationManager.h"
#include "base/TextHelpers.h"

#include <QTextBoundaryFinder>

#include <functional>

namespace quorvel {

namespace {

// Used when a call completed but answered false; it is set on the account as given, not passed
// through localizedText.
const QString kInvalidResponse = QStringLiteral("Invalid response from server.");

// True when the server accepted; otherwise its refusal, or the failure of the call, becomes the
// account's error message.
bool accepted(AuthenticationManager& account, const AccountOutcome<bool>& outcome) {
    // Two failure kinds are kept apart: a failed call keeps its own description, while a completed
    // call that answered false gets kInvalidResponse.
    if (!outcome)
        account.setErrorMessage(outcome.error.description);
    else if (!*outcome.value)
        account.setErrorMessage(kInvalidResponse);
    return outcome && *outcome.value;
}

// The code request outlives nothing it should not: the answer reaches the form only while it
// exists, and the account state only while that exists.
QCoro::Task<> requestCodeTask(QPointer<PasswordResetForm> form, QPointer<AuthenticationManager> account,
                              QString email, std::function<void(bool)> delivered) {
    QCoro::Task<AccountOutcome<bool>> request = account->requestPasswordResetCode(email);
    const AccountOutcome<bool> outcome = co_await request;
    // Both guarded pointers are read after the await. If either object was destroyed meanwhile,
    // the result is dropped, so delivered, which dereferences the form, never runs on a dead one.
    if (!form || !account)
        co_return;
    delivered(accepted(*account, outcome));
}

QCoro::Task<> resetTask(QPointer<PasswordResetForm> form, QPointer<AuthenticationManager> account,
                        QString email, QString code, QString password, std::function<void()> succeeded) {
    QCoro::Task<AccountOutcome<bool>> request = account->resetPassword(email, code, password);
    const AccountOutcome<bool> outcome = co_await request;
    if (!form || !account)
        co_return;
    // succeeded runs only on an accepted reset; a refusal leaves its message on the account, where
    // the view shows it.
    if (accepted(*account, outcome))
        succeeded();
}

} // namespace

// countdownTick sets only the timer period; the count still starts at kCountdownSeconds, so a 10
// ms tick ends the wait after about 600 ms.
PasswordResetForm::PasswordResetForm(AuthenticationManager& account, std::chrono::milliseconds countdownTick,
                                     QObject* parent)
    : QObject(parent)
    , m_account(&account) {
    m_timer.setInterval(countdownTick);
    connect(&m_timer, &QTimer::timeout, this, &PasswordResetForm::tick);
    connect(&account, &AuthenticationManager::isLoadingChanged, this, &PasswordResetForm::changed);
    connect(&account, &AuthenticationManager::errorMessageChanged, this, &PasswordResetForm::changed);
}

PasswordResetForm::~PasswordResetForm() {
    m_timer.stop();
}

// The early return keeps changed from firing when a field is set to its current text.
void PasswordResetForm::setEmail(const QString& email) {
    if (m_email == email)
        return;
    m_email = email;
    emit changed();
}

void PasswordResetForm::setVerificationCode(const QString& code) {
    if (m_verificationCode == code)
        return;
    m_verificationCode = code;
    emit changed();
}

void PasswordResetForm::setNewPassword(const QString& password) {
    if (m_newPassword == password)
        return;
    m_newPassword = password;
    emit changed();
}

void PasswordResetForm::setConfirmPassword(const QString& password) {
    if (m_confirmPassword == password)
        return;
    m_confirmPassword = password;
    emit changed();
}

void PasswordResetForm::dismissSuccess() {
    if (!m_showSuccess)
        return;
    m_showSuccess = false;
    emit changed();
}

// While counting, the label is the number plus a localized suffix: 42 gives "42" followed by the
// suffix. At zero it reads "Resend" once a code was delivered, otherwise "Get Code".
QString PasswordResetForm::codeButtonText() const {
    if (m_countdown >= 1)
        return QString::number(m_countdown) + localizedText(QStringLiteral("secondsSuffix"));
    return localizedText(m_isCodeSent ? QStringLiteral("Resend") : QStringLiteral("Get Code"));
}

// requestCode itself checks only the address, so callers check this first to respect the countdown
// and a request still in flight.
bool PasswordResetForm::canRequestCode() const {
    return AuthenticationManager::isValidEmail(m_email) && m_countdown <= 0 && !m_isSendingCode;
}

void PasswordResetForm::setSendingCode(bool sending) {
    if (m_isSendingCode == sending)
        return;
    m_isSendingCode = sending;
    emit changed();
}

// m_isSendingCode stays true until the callback runs, so canRequestCode refuses a second request
// while the first is pending. self is captured so the callback uses the same pointer the task
// checks.
void PasswordResetForm::requestCode() {
    if (!m_account || !AuthenticationManager::isValidEmail(m_email))
        return;
    setSendingCode(true);
    QPointer<PasswordResetForm> self(this);
    requestCodeTask(self, m_account, m_email, [self](bool sent) {
        if (sent) {
            self->m_isCodeSent = true;
            self->startCountdown();
        }
        self->setSendingCode(false);
        emit self->changed();
    });
}

// Stopping before starting restarts the period, so the first decrement comes one full tick after
// the answer, even if the timer was already running.
void PasswordResetForm::startCountdown() {
    m_countdown = kCountdownSeconds;
    m_timer.stop();
    m_timer.start();
    emit changed();
}

// The timer stops on the tick after the count reaches zero, not at zero. From 60, sixty ticks
// bring it to 0 and the sixty-first stops the timer, so isCountdownRunning stays true for one tick
// at zero.
void PasswordResetForm::tick() {
    if (m_countdown <= 0) {
        m_timer.stop();
        return;
    }
    --m_countdown;
    emit changed();
}

// Counts grapheme clusters, not UTF-16 units: a letter with a combining accent counts as 1, and so
// does a surrogate pair. An empty string gives 0 because there is no boundary after position 0.
int PasswordResetForm::perceivedLength(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

// The two passwords are compared exactly, code unit for code unit; only the new one is measured in
// graphemes.
bool PasswordResetForm::isFormValid() const {
    return AuthenticationManager::isValidEmail(m_email) && !m_verificationCode.isEmpty() &&
           perceivedLength(m_newPassword) >= kMinimumPasswordLength && m_newPassword == m_confirmPassword;
}

bool PasswordResetForm::canReset() const {
    return isFormValid() && m_account && !m_account->isLoading();
}

// Form validity is not checked here; callers gate on canReset. The old error is cleared before the
// call so a stale message does not stay up while the new request runs.
void PasswordResetForm::submitReset() {
    if (!m_account)
        return;
    m_account->setErrorMessage(QString());
    QPointer<PasswordResetForm> self(this);
    resetTask(self, m_account, m_email, m_verificationCode, m_newPassword, [self] {
        self->m_showSuccess = true;
        emit self->changed();
    });
}

} // namespace quorvel
