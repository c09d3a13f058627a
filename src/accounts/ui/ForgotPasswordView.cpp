/*
 * Builds the reset dialog's widgets around a PasswordResetForm and keeps them in step with it.
 * Field edits go straight into the form's setters, and button clicks are checked against the form
 * before calling it. Every changed signal from the form, including the account changes it
 * forwards, runs sync, which redraws the code button, error line, spinner and reset button from
 * form and account state. When the form reports success, sync opens a message box once, and
 * closing that box closes the dialog.
 */
#include "accounts/ui/ForgotPasswordView.h"

#include "accounts/AuthenticationManager.h"
#include "accounts/PasswordResetForm.h"
#include "base/TextHelpers.h"
#include "base/ui/Appearance.h"
#include "base/ui/CircularProgressView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvel {

ForgotPasswordView::ForgotPasswordView(AuthenticationManager& account,
                                       std::chrono::milliseconds countdownTick, QWidget* parent)
    : QDialog(parent)
    , m_account(account)
    , m_form(new PasswordResetForm(account, countdownTick, this))
    , m_title(new QLabel(this))
    , m_subtitle(new QLabel(this))
    , m_email(new QLineEdit(this))
    , m_code(new QLineEdit(this))
    , m_codeButton(new QPushButton(this))
    , m_newPassword(new QLineEdit(this))
    , m_confirmPassword(new QLineEdit(this))
    , m_error(new QLabel(this))
    , m_resetButton(new QPushButton(this))
    , m_resetSpinner(new ButtonSpinner(m_resetButton, 13)) {
    // Object names on the dialog and its parts let them be found with findChild.
    setObjectName(QStringLiteral("forgotPasswordView"));
    // Window-modal: blocks input to the parent window only.
    setWindowModality(Qt::WindowModal);
    setMinimumSize(420, 520);

    QFont titleFont = font();
    titleFont.setPixelSize(28);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_subtitle->setWordWrap(true);
    QPalette secondary = m_subtitle->palette();
    secondary.setColor(QPalette::WindowText, secondaryTextColor(palette()));
    m_subtitle->setPalette(secondary);

    m_email->setObjectName(QStringLiteral("resetEmailField"));
    m_code->setObjectName(QStringLiteral("codeField"));
    m_codeButton->setObjectName(QStringLiteral("codeButton"));
    m_codeButton->setMinimumWidth(110);
    m_newPassword->setObjectName(QStringLiteral("newPasswordField"));
    m_newPassword->setEchoMode(QLineEdit::Password);
    m_confirmPassword->setObjectName(QStringLiteral("confirmPasswordField"));
    m_confirmPassword->setEchoMode(QLineEdit::Password);
    for (QLineEdit* field : {m_email, m_code, m_newPassword, m_confirmPassword})
        field->setMinimumHeight(34);
    m_error->setObjectName(QStringLiteral("resetErrorLine"));
    m_error->setWordWrap(true);
    m_error->setFont(captionFont());
    m_error->setStyleSheet(QStringLiteral("color: rgb(255, 59, 48);"));
    m_resetButton->setObjectName(QStringLiteral("resetButton"));
    m_resetButton->setMinimumHeight(40);
    // As the default button it is pressed by Return in any field, and the click handler below
    // still checks canReset.
    m_resetButton->setDefault(true);
    m_resetButton->setStyleSheet(QStringLiteral(
        "QPushButton { background: rgb(0, 122, 255); color: white; border: none; border-radius: 8px;"
        " font-weight: 500; }"
        "QPushButton:disabled { background: rgba(0, 122, 255, 0.45); }"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(14);
    layout->addWidget(m_title);
    layout->addWidget(m_subtitle);
    layout->addSpacing(12);
    layout->addWidget(m_email);
    auto* codeRow = new QHBoxLayout;
    codeRow->addWidget(m_code, 1);
    codeRow->addWidget(m_codeButton);
    layout->addLayout(codeRow);
    layout->addWidget(m_newPassword);
    layout->addWidget(m_confirmPassword);
    layout->addWidget(m_error);
    layout->addWidget(m_resetButton);
    layout->addStretch(1);

    // Tab order places the code button between the code field and the passwords, matching the
    // layout.
    setTabOrder(m_email, m_code);
    setTabOrder(m_code, m_codeButton);
    setTabOrder(m_codeButton, m_newPassword);
    setTabOrder(m_newPassword, m_confirmPassword);
    setTabOrder(m_confirmPassword, m_resetButton);

    // Each edit reaches the form, which emits changed only when the value differs, and that leads
    // to sync.
    connect(m_email, &QLineEdit::textChanged, m_form, &PasswordResetForm::setEmail);
    connect(m_code, &QLineEdit::textChanged, m_form, &PasswordResetForm::setVerificationCode);
    connect(m_newPassword, &QLineEdit::textChanged, m_form, &PasswordResetForm::setNewPassword);
    connect(m_confirmPassword, &QLineEdit::textChanged, m_form, &PasswordResetForm::setConfirmPassword);
    // The form's requestCode checks only the address, so the countdown and in-flight rules are
    // enforced here through canRequestCode.
    connect(m_codeButton, &QPushButton::clicked, m_form, [this] {
        if (m_form->canRequestCode())
            m_form->requestCode();
    });
    // submitReset does not validate the fields, so this check is what keeps an incomplete form, or
    // a second request while the account is loading, from being sent.
    connect(m_resetButton, &QPushButton::clicked, m_form, [this] {
        if (m_form->canReset())
            m_form->submitReset();
    });
    connect(m_form, &PasswordResetForm::changed, this, &ForgotPasswordView::sync);

    // retranslate ends in sync, so the first full draw happens here.
    retranslate();
}

ForgotPasswordView::~ForgotPasswordView() = default;

// Qt sends LanguageChange when the installed translators change, so all localized texts are set
// again.
void ForgotPasswordView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        retranslate();
    QDialog::changeEvent(event);
}

void ForgotPasswordView::retranslate() {
    // One localized title serves the window, the heading and the reset button.
    const QString title = localizedText(QStringLiteral("Reset Password"));
    setWindowTitle(title);
    m_title->setText(title);
    m_subtitle->setText(localizedText(QStringLiteral("Enter your email to receive a verification code")));
    m_email->setPlaceholderText(localizedText(QStringLiteral("Email address")));
    m_code->setPlaceholderText(localizedText(QStringLiteral("Enter verification code")));
    m_newPassword->setPlaceholderText(localizedText(QStringLiteral("New Password")));
    m_confirmPassword->setPlaceholderText(localizedText(QStringLiteral("Enter password again")));
    m_resetButton->setText(title);
    sync();
}

void ForgotPasswordView::sync() {
    // The code button's label and enabled state are read again on every sync, so each countdown
    // tick redraws it.
    m_codeButton->setText(m_form->codeButtonText());
    m_codeButton->setEnabled(m_form->canRequestCode());
    // The error comes from the account, not the form, so messages set by the form's requests
    // appear here.
    const QString error = m_account.errorMessage();
    m_error->setText(error);
    m_error->setVisible(!error.isEmpty());
    m_resetSpinner->setSpinning(m_account.isLoading());
    m_resetButton->setEnabled(m_form->canReset());
    // m_successAlert prevents a second box, since changed can fire again while the first is open
    // and showSuccess is still true.
    if (m_form->showSuccess() && !m_successAlert)
        showSuccessAlert();
}

void ForgotPasswordView::showSuccessAlert() {
    // Built with no standard buttons, so the single OK button carries a localized label and its
    // own object name.
    auto* box =
        new QMessageBox(QMessageBox::Information, localizedText(QStringLiteral("Reset Password")),
                        localizedText(QStringLiteral("Your password has been reset. Please sign in.")),
                        QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("resetSuccessAlert"));
    box->setWindowModality(Qt::WindowModal);
    QPushButton* ok = box->addButton(localizedText(QStringLiteral("OK")), QMessageBox::AcceptRole);
    ok->setObjectName(QStringLiteral("resetSuccessOkButton"));
    // Runs however the box is closed. deleteLater is needed because the box is still inside its
    // own finished signal; accept then closes the reset dialog itself.
    connect(box, &QMessageBox::finished, this, [this] {
        m_form->dismissSuccess();
        m_successAlert->deleteLater();
        m_successAlert = nullptr;
        accept();
    });
    m_successAlert = box;
    // open() shows the box window-modal without a nested event loop, so this returns at once.
    box->open();
}

} // namespace quorvel
