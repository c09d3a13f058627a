/*
 * Top-level window that wraps ProfileDetailContent under a header row holding a close button. It
 * closes in three ways: the close button, Escape anywhere in the window, and the content's
 * closeRequested, such as after Logout. retranslate sets the title and the close tooltip at
 * construction and on every language change.
 */
#include "accounts/ui/ProfileWindow.h"

#include "base/TextHelpers.h"
#include "base/ui/Appearance.h"
#include "base/ui/SymbolIcon.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvel {

ProfileWindow::ProfileWindow(AuthenticationManager& account, InterfaceLanguage& language,
                             ProfileDetailContent::Options options, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_content(new ProfileDetailContent(account, language, std::move(options), this))
    , m_close(new QToolButton(this)) {
    setObjectName(QStringLiteral("profileWindow"));
    setMinimumSize(480, 360);
    // A window manager's title bar is not always there (a bare X session, some kiosks): the
    // window closes from its own button and with Escape too.
    m_close->setObjectName(QStringLiteral("profileWindowClose"));
    m_close->setAutoRaise(true);
    m_close->setIcon(symbolIcon(QStringLiteral("xmark.circle.fill"), secondaryTextColor(palette())));
    m_close->setIconSize(QSize(20, 20));
    auto* escape = new QAction(this);
    escape->setShortcut(QKeySequence(Qt::Key_Escape));
    // The window context lets Escape fire whichever child has focus; the action has to be added to
    // the window for its shortcut to work.
    escape->setShortcutContext(Qt::WindowShortcut);
    addAction(escape);
    auto* header = new QHBoxLayout;
    // The header has no bottom margin, so the close button sits right above the content's own
    // 20-pixel margin.
    header->setContentsMargins(8, 8, 8, 0);
    header->addStretch();
    header->addWidget(m_close);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(header);
    // A stretch factor of 1 gives all extra height to the content.
    layout->addWidget(m_content, 1);
    connect(m_content, &ProfileDetailContent::closeRequested, this, &QWidget::close);
    connect(m_close, &QToolButton::clicked, this, &QWidget::close);
    connect(escape, &QAction::triggered, this, &QWidget::close);
    retranslate();
}

void ProfileWindow::retranslate() {
    setWindowTitle(localizedText(QStringLiteral("Profile")));
    m_close->setToolTip(localizedText(QStringLiteral("Close")));
}

void ProfileWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        retranslate();
    QWidget::changeEvent(event);
}

} // namespace quorvel
