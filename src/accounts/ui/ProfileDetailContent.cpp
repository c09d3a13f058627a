/*
 * Builds the profile card and keeps it current. The constructor sets up a styled card frame at the
 * top of a padded column. rebuild() removes every row in the card and lays them out again from the
 * signed-in user, the interface language and the layout direction. It runs again when the user
 * changes, the language changes, or a language or direction change event arrives. Clickable rows
 * are RowButtons whose clicked signal opens the language selector, opens an external page, or runs
 * the sign-out callback and asks the host to close.
 */
#include "accounts/ui/ProfileDetailContent.h"

#include "accounts/AuthenticationManager.h"
#include "accounts/InterfaceLanguage.h"
#include "accounts/ui/LanguageSelectorView.h"
#include "accounts/ui/RowButton.h"
#include "base/TextHelpers.h"
#include "base/ui/Appearance.h"
#include "base/ui/SymbolIcon.h"

#include <QDesktopServices>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace quorvel {

namespace {

// Hairline between card rows: a plain horizontal frame draws its line in the WindowText colour, so
// that colour is set to grey at 20% opacity.
QFrame* separator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    QPalette pal = line->palette();
    QColor grey(Qt::gray);
    grey.setAlphaF(0.2f);
    pal.setColor(QPalette::WindowText, grey);
    line->setPalette(pal);
    return line;
}

// The label ignores the mouse, so presses and hover pass through to the enclosing RowButton or
// RowContainer, which then reacts across its whole rectangle.
QLabel* passiveLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

// A 12 by 12 pixel symbol tinted with the parent's secondary text colour; parent must not be null
// because its palette is read.
QLabel* chevron(const QString& symbol, QWidget* parent) {
    QLabel* label = passiveLabel(QString(), parent);
    label->setPixmap(symbolIcon(symbol, secondaryTextColor(parent->palette())).pixmap(12, 12));
    return label;
}

} // namespace

ProfileDetailContent::ProfileDetailContent(AuthenticationManager& account, InterfaceLanguage& language,
                                           Options options, QWidget* parent)
    : QWidget(parent)
    , m_account(account)
    , m_language(language)
    , m_options(std::move(options))
    , m_card(new QFrame(this))
    , m_cardLayout(new QVBoxLayout(m_card)) {
    setObjectName(QStringLiteral("profileDetail"));
    m_card->setObjectName(QStringLiteral("profileCard"));
    // The style sheet is scoped by object name, so the rounded border and base background apply to
    // the card only and not to the QFrame separators placed inside it.
    m_card->setStyleSheet(
        QStringLiteral("QFrame#profileCard { background: palette(base);"
                       " border: 1px solid rgba(128, 128, 128, 0.2); border-radius: 8px; }"));
    m_cardLayout->setContentsMargins(0, 0, 0, 0);
    m_cardLayout->setSpacing(0);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->addWidget(m_card);
    // The stretch keeps the card at its natural height at the top instead of spreading it over the
    // whole widget.
    layout->addStretch(1);
    connect(&m_account, &AuthenticationManager::currentUserChanged, this, &ProfileDetailContent::rebuild);
    connect(&m_language, &InterfaceLanguage::changed, this, &ProfileDetailContent::rebuild);
    // Fills the card once before first display; after this, only the two signals above and
    // changeEvent trigger a rebuild.
    rebuild();
}

void ProfileDetailContent::changeEvent(QEvent* event) {
    // Texts and the chevron direction are chosen only when rows are made, so a language or
    // direction change rebuilds the whole card instead of retranslating labels in place.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LayoutDirectionChange)
        rebuild();
    QWidget::changeEvent(event);
}

void ProfileDetailContent::rebuild() {
    // Takes items from index 0 until none are left, which removes rows and separators alike.
    // Widgets are deleted later, not at once, because a rebuild can be set off from inside a row's
    // own clicked handler, such as Logout.
    while (QLayoutItem* item = m_cardLayout->takeAt(0)) {
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    const std::optional<User>& user = m_account.currentUser();
    const QColor secondary = secondaryTextColor(palette());
    // Signed out: the card holds a single non-clickable row with secondary-coloured text, and no
    // language, page or logout rows.
    if (!user) {
        auto* row = new RowContainer(m_card);
        QLabel* label = passiveLabel(localizedText(QStringLiteral("Not signed in")), row);
        label->setObjectName(QStringLiteral("profileNotSignedIn"));
        label->setStyleSheet(QStringLiteral("color: %1;").arg(secondary.name(QColor::HexArgb)));
        row->content()->addWidget(label, 1);
        m_cardLayout->addWidget(row);
        return;
    }

    auto* userRow = new RowContainer(m_card);
    userRow->setObjectName(QStringLiteral("profileUserRow"));
    // The initial sits in a circle: a border radius of 22 is half the fixed 44-pixel side.
    QLabel* circle = passiveLabel(user->initial(), userRow);
    circle->setObjectName(QStringLiteral("profileInitial"));
    circle->setFixedSize(44, 44);
    circle->setAlignment(Qt::AlignCenter);
    circle->setStyleSheet(QStringLiteral("background: rgba(0, 122, 255, 0.15); border-radius: 22px;"
                                         " color: rgb(0, 122, 255); font-weight: bold; font-size: 20px;"));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // The local account's made-up address means nothing to anybody: the place is named instead.
    const bool local = m_account.isOnThisComputer();
    QLabel* name = passiveLabel(
        local ? localizedText(QStringLiteral("On this computer")) : user->displayName(), userRow);
    name->setObjectName(QStringLiteral("profileName"));
    name->setFont(headlineFont());
    QLabel* email = passiveLabel(user->email, userRow);
    email->setVisible(!local);
    email->setObjectName(QStringLiteral("profileEmail"));
    email->setFont(captionFont());
    email->setStyleSheet(QStringLiteral("color: %1;").arg(secondary.name(QColor::HexArgb)));
    texts->addWidget(name);
    texts->addWidget(email);
    userRow->content()->addWidget(circle);
    userRow->content()->addLayout(texts, 1);
    m_cardLayout->addWidget(userRow);
    m_cardLayout->addWidget(separator(m_card));

    auto* languageRow = new RowButton(RowButton::Role::normal, m_card);
    languageRow->setObjectName(QStringLiteral("profileLanguageRow"));
    languageRow->content()->addWidget(
        passiveLabel(localizedText(QStringLiteral("App Language")), languageRow), 1);
    // The row shows the current language by its display name; the downward chevron marks that
    // pressing it opens a chooser.
    QLabel* current = passiveLabel(InterfaceLanguage::displayName(m_language.code()), languageRow);
    current->setObjectName(QStringLiteral("profileLanguageName"));
    current->setStyleSheet(QStringLiteral("color: %1;").arg(secondary.name(QColor::HexArgb)));
    languageRow->content()->addWidget(current);
    languageRow->content()->addWidget(chevron(QStringLiteral("chevron.down"), languageRow));
    connect(languageRow, &RowButton::clicked, this, &ProfileDetailContent::openLanguageSelector);
    m_cardLayout->addWidget(languageRow);
    m_cardLayout->addWidget(separator(m_card));

    // The terms and privacy rows share one shape: each pairs an object name and an untranslated
    // text, passed through localizedText, with its URL from the options.
    const struct {
        const char* name;
        const char* text;
        QUrl page;
    } pages[] = {{"profileTermsRow", "Terms of Use", m_options.termsPage},
                 {"profilePrivacyRow", "Privacy Policy", m_options.privacyPage}};
    for (const auto& page : pages) {
        auto* row = new RowButton(RowButton::Role::normal, m_card);
        row->setObjectName(QString::fromLatin1(page.name));
        row->content()->addWidget(passiveLabel(localizedText(QString::fromLatin1(page.text)), row), 1);
        // The chevron points the way the reading goes.
        row->content()->addWidget(chevron(layoutDirection() == Qt::RightToLeft
                                              ? QStringLiteral("chevron.left")
                                              : QStringLiteral("chevron.right"),
                                          row));
        // The URL is captured by value, so the handler does not depend on the pages array after
        // rebuild returns. An unset or invalid URL makes the row do nothing.
        connect(row, &RowButton::clicked, this, [url = page.page] {
            if (url.isValid())
                QDesktopServices::openUrl(url);
        });
        m_cardLayout->addWidget(row);
        // Every page row, the last included, is followed by a separator, so one also sits directly
        // above Logout.
        m_cardLayout->addWidget(separator(m_card));
    }

    auto* logoutRow = new RowButton(RowButton::Role::destructive, m_card);
    logoutRow->setObjectName(QStringLiteral("profileLogoutRow"));
    QLabel* logout = passiveLabel(localizedText(QStringLiteral("Logout")), logoutRow);
    logout->setStyleSheet(QStringLiteral("color: rgb(255, 59, 48);"));
    logoutRow->content()->addWidget(logout, 1);
    // signOut is optional, and closeRequested is emitted either way, so the host closes the
    // profile even when no sign-out callback is set.
    connect(logoutRow, &RowButton::clicked, this, [this] {
        if (m_options.signOut)
            m_options.signOut();
        emit closeRequested();
    });
    m_cardLayout->addWidget(logoutRow);
}

// Only one selector exists at a time: a call while one is open returns at once. On finish, the
// dialog is scheduled for deletion and the pointer is cleared, which is what showLanguageSelector
// reports.
void ProfileDetailContent::openLanguageSelector() {
    if (m_languageSelector)
        return;
    m_languageSelector = new LanguageSelectorView(m_language, this);
    connect(m_languageSelector, &QDialog::finished, this, [this] {
        m_languageSelector->deleteLater();
        m_languageSelector = nullptr;
    });
    // open() shows the dialog window-modal and returns immediately; clean-up happens in the
    // finished handler.
    m_languageSelector->open();
}

} // namespace quorvel
