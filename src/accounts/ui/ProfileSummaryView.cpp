/*
 * Sidebar button that sums up the account. An avatar label, a column with the name and address,
 * and a chevron are laid out inside a QAbstractButton, whose click is re-emitted as
 * profileRequested. refresh() fills the labels from the current user and runs again on each user
 * change. With no account object, or once the guarded pointer has gone null, it shows the
 * signed-out state. Only a hover background is painted, and enter and leave force a repaint.
 */
#include "accounts/ui/ProfileSummaryView.h"

#include "accounts/AuthenticationManager.h"
#include "base/TextHelpers.h"
#include "base/ui/Appearance.h"
#include "base/ui/SymbolIcon.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace quorvel {

ProfileSummaryView::ProfileSummaryView(AuthenticationManager* account, QWidget* parent)
    : QAbstractButton(parent)
    , m_account(account)
    , m_avatar(new QLabel(this))
    , m_name(new QLabel(this))
    , m_email(new QLabel(this))
    , m_chevron(new QLabel(this)) {
    setObjectName(QStringLiteral("profileSummary"));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(m_name);
    texts->addWidget(m_email);
    layout->addWidget(m_avatar);
    layout->addLayout(texts, 1);
    layout->addWidget(m_chevron);
    // The labels let the mouse through, so clicks and hover land on the button itself.
    for (QLabel* label : {m_avatar, m_name, m_email, m_chevron})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_avatar->setObjectName(QStringLiteral("profileSummaryInitial"));
    m_name->setObjectName(QStringLiteral("profileSummaryName"));
    m_email->setObjectName(QStringLiteral("profileSummaryEmail"));
    QFont emailFont = font();
    emailFont.setPixelSize(11);
    m_email->setFont(emailFont);
    connect(this, &QAbstractButton::clicked, this, &ProfileSummaryView::profileRequested);
    if (m_account)
        connect(m_account, &AuthenticationManager::currentUserChanged, this, &ProfileSummaryView::refresh);
    refresh();
}

void ProfileSummaryView::refresh() {
    const QPalette& pal = palette();
    // A null or destroyed account counts as signed out; the user is held in a local copy for the
    // rest of the method.
    const std::optional<User> user = m_account ? m_account->currentUser() : std::nullopt;
    QPalette namePalette = m_name->palette();
    QFont nameFont = font();
    nameFont.setPixelSize(13);
    // Signed out: a 22-pixel person icon takes the avatar's place. The style sheet and text are
    // cleared first, so the circle from the signed-in branch does not linger. The chevron is shown
    // only in this state.
    if (!user) {
        m_avatar->setFixedSize(22, 22);
        m_avatar->setStyleSheet(QString());
        m_avatar->setText(QString());
        m_avatar->setPixmap(
            symbolIcon(QStringLiteral("person.circle"), pal.color(QPalette::WindowText)).pixmap(22, 22));
        m_chevron->setPixmap(
            symbolIcon(QStringLiteral("chevron.right"), pal.color(QPalette::WindowText)).pixmap(12, 12));
        m_chevron->show();
        m_name->setText(localizedText(QStringLiteral("Not signed in")));
        namePalette.setColor(QPalette::WindowText, secondaryTextColor(pal));
        m_email->clear();
        m_email->hide();
    } else {
        // An empty name leaves the circle empty rather than taking a letter that is not there.
        m_avatar->setPixmap(QPixmap());
        // A 28-pixel circle: the border radius of 14 is half the side.
        m_avatar->setFixedSize(28, 28);
        m_avatar->setAlignment(Qt::AlignCenter);
        m_avatar->setStyleSheet(QStringLiteral("background: rgba(0, 122, 255, 0.15); border-radius: 14px;"
                                               " color: rgb(0, 122, 255); font-weight: bold;"));
        m_avatar->setText(user->initial());
        m_chevron->hide();
        const bool local = m_account && m_account->isOnThisComputer();
        m_name->setText(local ? localizedText(QStringLiteral("On this computer")) : user->displayName());
        nameFont.setWeight(QFont::Medium);
        namePalette.setColor(QPalette::WindowText, pal.color(QPalette::WindowText));
        m_email->setText(user->email);
        QPalette emailPalette = m_email->palette();
        emailPalette.setColor(QPalette::WindowText, secondaryTextColor(pal));
        m_email->setPalette(emailPalette);
        // The local account's made-up address means nothing to anybody.
        m_email->setVisible(!local);
    }
    // Font and palette are applied after both branches, so the name is 13 px in both states and
    // medium weight only when signed in.
    m_name->setFont(nameFont);
    m_name->setPalette(namePalette);
    setToolTip(m_name->text());
    // The avatar switches between 22 and 28 pixels and the address line shows or hides, so the
    // layout is asked to query the size again.
    updateGeometry();
}

// The size comes from the child layout, so it follows the avatar size and whether the address line
// is shown.
QSize ProfileSummaryView::sizeHint() const {
    return layout()->sizeHint();
}

void ProfileSummaryView::paintEvent(QPaintEvent*) {
    // Only the hover background is drawn here, because the labels paint themselves. Without the
    // pointer over the button nothing is painted and the parent's background shows.
    if (!underMouse())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor hover(Qt::gray);
    hover.setAlphaF(0.12f);
    QPainterPath path;
    // An 8-pixel rounded rectangle over the whole button, filled grey at 12% opacity.
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, hover);
}

void ProfileSummaryView::enterEvent(QEnterEvent* event) {
    // Repaints on enter and on leave, so paintEvent sees the new underMouse state.
    QAbstractButton::enterEvent(event);
    update();
}

void ProfileSummaryView::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    update();
}

} // namespace quorvel
