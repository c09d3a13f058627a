/*
 * Lays out the sign-in screen around a LoginForm and mirrors its state. Text edits, Return and the
 * remember-me toggle go to the form, and the login button calls submit only when canLogin allows.
 * Every changed from the form runs sync, which writes the form's fields back, shows the account's
 * error and loading state, and refreshes the Google and local buttons. An empty googleSignIn or
 * useOnThisComputer in Options hides its button, and their running states are read on each refresh
 * rather than signalled. The forgot-password link opens one reset dialog at a time.
 */
#include "accounts/ui/LoginView.h"

#include "accounts/AuthenticationManager.h"
#include "accounts/LoginForm.h"
#include "accounts/ui/ForgotPasswordView.h"
#include "base/TextHelpers.h"
#include "base/ui/Appearance.h"
#include "base/ui/CircularProgressView.h"
#include "base/ui/SymbolIcon.h"

#include <QDesktopServices>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvel {

namespace {

// Blue for the checked remember-me icon, the same shade the style sheets spell out as rgb(0, 122,
// 255).
const QColor kBlue(0, 122, 255);

// A flat grey line at 40% opacity; callers place two around a caption to make an "or" divider.
QFrame* thinLine(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    QPalette pal = line->palette();
    QColor grey(Qt::gray);
    grey.setAlphaF(0.4f);
    pal.setColor(QPalette::WindowText, grey);
    line->setPalette(pal);
    return line;
}

// A borderless, unpadded flat button in the link blue, so it reads as text.
QPushButton* linkButton(QWidget* parent, const QString& name) {
    auto* button = new QPushButton(parent);
    button->setObjectName(name);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(
        QStringLiteral("QPushButton { color: rgb(0, 122, 255); border: none; padding: 0; }"));
    return button;
}

} // namespace

// Options are moved in and read for the rest of the view's life; layout order and visibility below
// depend on them and are fixed at construction.
LoginView::LoginView(AuthenticationManager& account, SettingsStore& settings, Options options,
                     QWidget* parent)
    : QWidget(parent)
    , m_account(account)
    , m_options(std::move(options))
    , m_form(new LoginForm(account, settings, this))
    , m_subtitle(new QLabel(this))
    , m_email(new QLineEdit(this))
    , m_password(new QLineEdit(this))
    , m_rememberMe(new QToolButton(this))
    , m_forgotButton(linkButton(this, QStringLiteral("forgotPasswordButton")))
    , m_error(new QLabel(this))
    , m_loginButton(new QPushButton(this))
    , m_loginSpinner(new ButtonSpinner(m_loginButton, 14, Qt::white))
    , m_or(new QLabel(this))
    , m_googleButton(new QPushButton(this))
    , m_noAccount(new QLabel(this))
    , m_signUpButton(linkButton(this, QStringLiteral("signUpButton")))
    , m_localButton(new QPushButton(this))
    , m_localCaption(new QLabel(this))
    , m_localOr(new QLabel(this)) {
    setObjectName(QStringLiteral("loginView"));

    // The title is a fixed string outside localizedText, so retranslate leaves it alone.
    auto* title = new QLabel(QStringLiteral("Quorvel"), this);
    title->setObjectName(QStringLiteral("loginTitle"));
    QFont titleFont = font();
    titleFont.setPixelSize(34);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setStyleSheet(QStringLiteral("color: rgb(0, 122, 255);"));
    title->setAlignment(Qt::AlignCenter);
    m_subtitle->setAlignment(Qt::AlignCenter);
    m_subtitle->setWordWrap(true);
    QPalette secondary = m_subtitle->palette();
    secondary.setColor(QPalette::WindowText, secondaryTextColor(palette()));
    m_subtitle->setPalette(secondary);

    m_email->setObjectName(QStringLiteral("emailField"));
    m_password->setObjectName(QStringLiteral("passwordField"));
    m_password->setEchoMode(QLineEdit::Password);
    for (QLineEdit* field : {m_email, m_password}) {
        field->setMinimumHeight(36);
        field->setClearButtonEnabled(false);
    }

    m_rememberMe->setObjectName(QStringLiteral("rememberMe"));
    m_rememberMe->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_rememberMe->setAutoRaise(true);
    m_rememberMe->setCursor(Qt::PointingHandCursor);
    // Checkable only so it can show state; sync overwrites the checked state from the form after
    // each change.
    m_rememberMe->setCheckable(true);

    m_error->setObjectName(QStringLiteral("errorLine"));
    m_error->setWordWrap(true);
    m_error->setFont(captionFont());
    m_error->setStyleSheet(QStringLiteral("color: rgb(255, 59, 48);"));

    m_loginButton->setObjectName(QStringLiteral("loginButton"));
    m_loginButton->setMinimumHeight(48);
    m_loginButton->setCursor(Qt::PointingHandCursor);
    m_loginButton->setStyleSheet(QStringLiteral(
        "QPushButton { background: rgb(0, 122, 255); color: white; border: none; border-radius: 10px;"
        " font-weight: 600; }"
        "QPushButton:disabled { background: rgba(0, 122, 255, 0.45); }"));

    m_or->setObjectName(QStringLiteral("orDivider"));
    m_or->setFont(captionFont());
    m_or->setPalette(secondary);
    m_googleButton->setObjectName(QStringLiteral("googleButton"));
    m_googleButton->setMinimumHeight(48);
    m_googleButton->setCursor(Qt::PointingHandCursor);
    m_googleButton->setStyleSheet(QStringLiteral(
        "QPushButton { background: white; color: rgb(60, 64, 67); border: 1px solid rgb(218, 220, 224);"
        " border-radius: 4px; font-weight: 600; }"));
    m_noAccount->setPalette(secondary);

    m_localButton->setObjectName(QStringLiteral("onThisComputerButton"));
    m_localButton->setMinimumHeight(48);
    m_localButton->setCursor(Qt::PointingHandCursor);
    // The first offer looks like the main action; below the sign-in it is a plain alternative.
    m_localButton->setStyleSheet(
        m_options.offerOnThisComputerFirst
            ? QStringLiteral("QPushButton { background: rgb(0, 122, 255); color: white; border: none;"
                             " border-radius: 10px; font-weight: 600; }"
                             "QPushButton:disabled { background: rgba(0, 122, 255, 0.45); }")
            : QStringLiteral(
                  "QPushButton { background: transparent; color: rgb(0, 122, 255);"
                  " border: 1px solid rgb(0, 122, 255); border-radius: 10px; font-weight: 600; }"));
    m_localCaption->setObjectName(QStringLiteral("onThisComputerCaption"));
    m_localCaption->setWordWrap(true);
    m_localCaption->setAlignment(Qt::AlignCenter);
    m_localCaption->setFont(captionFont());
    m_localCaption->setPalette(secondary);
    m_localOr->setFont(captionFont());
    m_localOr->setPalette(secondary);

    // The column is capped at 380 pixels and centred between stretches weighted 1:3:1, so on a
    // narrower window it takes about three fifths of the width.
    auto* column = new QWidget(this);
    column->setMaximumWidth(380);
    auto* layout = new QVBoxLayout(column);
    layout->setSpacing(14);
    layout->addWidget(title);
    layout->addWidget(m_subtitle);
    layout->addSpacing(18);
    // The local-option divider is built once and placed either above the email field or after the
    // sign-up row, depending on offerOnThisComputerFirst.
    auto* localOrRow = new QHBoxLayout;
    localOrRow->addWidget(thinLine(column), 1);
    localOrRow->addWidget(m_localOr);
    localOrRow->addWidget(thinLine(column), 1);
    if (m_options.offerOnThisComputerFirst) {
        layout->addWidget(m_localButton);
        layout->addWidget(m_localCaption);
        layout->addLayout(localOrRow);
    }
    layout->addWidget(m_email);
    layout->addWidget(m_password);
    auto* rememberRow = new QHBoxLayout;
    rememberRow->addWidget(m_rememberMe);
    rememberRow->addStretch(1);
    rememberRow->addWidget(m_forgotButton);
    layout->addLayout(rememberRow);
    layout->addWidget(m_error);
    layout->addWidget(m_loginButton);
    auto* orRow = new QHBoxLayout;
    orRow->addWidget(thinLine(column), 1);
    orRow->addWidget(m_or);
    orRow->addWidget(thinLine(column), 1);
    layout->addLayout(orRow);
    layout->addWidget(m_googleButton);
    auto* signUpRow = new QHBoxLayout;
    signUpRow->addStretch(1);
    signUpRow->addWidget(m_noAccount);
    signUpRow->addWidget(m_signUpButton);
    signUpRow->addStretch(1);
    layout->addLayout(signUpRow);
    // Exactly one of the two branches adds localOrRow and the local widgets, so they are never
    // inserted twice.
    if (!m_options.offerOnThisComputerFirst) {
        layout->addLayout(localOrRow);
        layout->addWidget(m_localButton);
        layout->addWidget(m_localCaption);
    }

    auto* outer = new QVBoxLayout(this);
    outer->addStretch(1);
    auto* centred = new QHBoxLayout;
    centred->addStretch(1);
    centred->addWidget(column, 3);
    centred->addStretch(1);
    outer->addLayout(centred);
    outer->addStretch(1);

    // Only the fields and the login button are chained; remember-me takes focus from Tab but not
    // from a click.
    setTabOrder(m_email, m_password);
    setTabOrder(m_password, m_loginButton);
    m_rememberMe->setFocusPolicy(Qt::TabFocus);

    connect(m_email, &QLineEdit::textChanged, m_form, &LoginForm::setEmail);
    connect(m_password, &QLineEdit::textChanged, m_form, &LoginForm::setPassword);
    // Return in either field is handled by the form, not by pressing the login button.
    connect(m_email, &QLineEdit::returnPressed, m_form, &LoginForm::returnPressed);
    connect(m_password, &QLineEdit::returnPressed, m_form, &LoginForm::returnPressed);
    // The click only asks the form to flip the value; the check mark follows from sync, not from
    // the button's own toggled state.
    connect(m_rememberMe, &QToolButton::clicked, m_form, &LoginForm::toggleRememberMe);
    // The click is checked against canLogin again rather than relying only on the enabled state
    // set by sync.
    connect(m_loginButton, &QPushButton::clicked, m_form, [this] {
        if (m_form->canLogin())
            m_form->submit();
    });
    connect(m_forgotButton, &QPushButton::clicked, this, &LoginView::openForgotPassword);
    // One button both starts and cancels: while isGoogleSignInRunning reports true a click
    // cancels, otherwise it starts. Empty callbacks are skipped. The label is refreshed at once
    // because the options give no signal when the state changes.
    connect(m_googleButton, &QPushButton::clicked, this, [this] {
        if (m_options.isGoogleSignInRunning && m_options.isGoogleSignInRunning()) {
            if (m_options.cancelGoogleSignIn)
                m_options.cancelGoogleSignIn();
        } else if (m_options.googleSignIn) {
            m_options.googleSignIn();
        }
        refreshGoogleButton();
    });
    // An invalid or empty link makes the button do nothing.
    connect(m_signUpButton, &QPushButton::clicked, this, [this] {
        if (m_options.signUpPage.isValid())
            QDesktopServices::openUrl(m_options.signUpPage);
    });
    // The label and enabled state are refreshed right after the call, so "Starting..." shows if
    // the callback already reports a start.
    connect(m_localButton, &QPushButton::clicked, this, [this] {
        if (m_options.useOnThisComputer)
            m_options.useOnThisComputer();
        refreshLocalButton();
    });
    connect(m_form, &LoginForm::changed, this, &LoginView::sync);
    // Without useOnThisComputer, the button, its caption, the "or" text and the two lines in its
    // row are hidden. The lines have no members, so the loop reaches them through the row's items.
    const bool offersLocal = bool(m_options.useOnThisComputer);
    m_localButton->setVisible(offersLocal);
    m_localCaption->setVisible(offersLocal);
    m_localOr->setVisible(offersLocal);
    for (int i = 0; i < localOrRow->count(); ++i) {
        if (QWidget* widget = localOrRow->itemAt(i)->widget())
            widget->setVisible(offersLocal);
    }
    // The Google button and the main "OR" caption show only when googleSignIn is set.
    m_googleButton->setVisible(bool(m_options.googleSignIn));
    m_or->setVisible(bool(m_options.googleSignIn));

    retranslate();
    sync();
}

LoginView::~LoginView() = default;

// The base handler runs first, then the form is told the screen appeared; this happens on every
// show, not only the first.
void LoginView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_form->appear();
}

void LoginView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        retranslate();
    QWidget::changeEvent(event);
}

// Sets texts that depend only on the language; labels that also depend on state are left to sync
// and the refresh methods.
void LoginView::retranslate() {
    m_subtitle->setText(localizedText(QStringLiteral("Offline Real-time Transcription and Translation")));
    m_email->setPlaceholderText(localizedText(QStringLiteral("Email address")));
    m_password->setPlaceholderText(localizedText(QStringLiteral("Password")));
    m_rememberMe->setText(localizedText(QStringLiteral("Remember me")));
    m_forgotButton->setText(localizedText(QStringLiteral("Forgot password?")));
    m_or->setText(localizedText(QStringLiteral("OR")));
    m_noAccount->setText(localizedText(QStringLiteral("Don't have an account?")));
    m_signUpButton->setText(localizedText(QStringLiteral("Sign Up")));
    // With the local option first, the divider under it leads into server sign-in; otherwise it is
    // a plain "OR".
    m_localOr->setText(m_options.offerOnThisComputerFirst
                           ? localizedText(QStringLiteral("or sign in to a server"))
                           : localizedText(QStringLiteral("OR")));
    m_localCaption->setText(localizedText(
        QStringLiteral("No account needed: notes, translation and summaries stay on this computer.")));
    sync();
}

// Shows Cancel while a Google sign-in runs and the sign-in label otherwise, including when no
// running probe is given.
void LoginView::refreshGoogleButton() {
    const bool running = m_options.isGoogleSignInRunning && m_options.isGoogleSignInRunning();
    m_googleButton->setText(running ? localizedText(QStringLiteral("Cancel"))
                                    : localizedText(QStringLiteral("Sign in with Google")));
}

// Disabled while starting or while the account is loading, so it cannot start during a password
// sign-in.
void LoginView::refreshLocalButton() {
    const bool starting = m_options.isStartingOnThisComputer && m_options.isStartingOnThisComputer();
    m_localButton->setText(starting ? localizedText(QStringLiteral("Starting..."))
                                    : localizedText(QStringLiteral("On this computer")));
    m_localButton->setEnabled(!starting && !m_account.isLoading());
}

void LoginView::sync() {
    // Text is written back only when it differs, because setText moves the cursor to the end and
    // clears undo, which would disrupt typing if done on every change.
    if (m_email->text() != m_form->email())
        m_email->setText(m_form->email());
    if (m_password->text() != m_form->password())
        m_password->setText(m_form->password());
    const bool remember = m_form->rememberMe();
    m_rememberMe->setChecked(remember);
    m_rememberMe->setIcon(remember ? symbolIcon(QStringLiteral("checkmark.square.fill"), kBlue)
                                   : symbolIcon(QStringLiteral("square"), QColor(Qt::gray)));
    const QString error = m_account.errorMessage();
    m_error->setText(error);
    m_error->setVisible(!error.isEmpty());
    const bool loading = m_account.isLoading();
    // The login label and the spinner both follow the account's loading flag.
    m_loginButton->setText(loading ? localizedText(QStringLiteral("Logging in..."))
                                   : localizedText(QStringLiteral("Login")));
    m_loginSpinner->setSpinning(loading);
    m_loginButton->setEnabled(m_form->canLogin());
    refreshGoogleButton();
    refreshLocalButton();
}

void LoginView::openForgotPassword() {
    // Only one reset dialog exists at a time; a click while one is open does nothing.
    if (m_forgotPassword)
        return;
    // A new dialog is made on each open, with the countdown tick taken from the options.
    m_forgotPassword = new ForgotPasswordView(m_account, m_options.resetCountdownTick, this);
    // deleteLater is used because finished is emitted from inside the dialog; clearing the pointer
    // lets the link open a fresh one.
    connect(m_forgotPassword, &QDialog::finished, this, [this] {
        m_forgotPassword->deleteLater();
        m_forgotPassword = nullptr;
    });
    // open() is window-modal and returns at once.
    m_forgotPassword->open();
}

} // namespace quorvel
