#include "accounts/ui/ProfileWindow.h"

#include "base/TextHelpers.h"

#include <QEvent>
#include <QVBoxLayout>

namespace quorvel {

ProfileWindow::ProfileWindow(AuthenticationManager& account, InterfaceLanguage& language,
                             ProfileDetailContent::Options options, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_content(new ProfileDetailContent(account, language, std::move(options), this)) {
    setObjectName(QStringLiteral("profileWindow"));
    setMinimumSize(480, 360);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_content);
    connect(m_content, &ProfileDetailContent::closeRequested, this, &QWidget::close);
    setWindowTitle(localizedText(QStringLiteral("Profile")));
}

void ProfileWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        setWindowTitle(localizedText(QStringLiteral("Profile")));
    QWidget::changeEvent(event);
}

} // namespace quorvel
