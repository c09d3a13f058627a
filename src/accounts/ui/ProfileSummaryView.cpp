#include "accounts/ui/ProfileSummaryView.h"

#include "base/TextHelpers.h"
#include "base/ui/Appearance.h"
#include "base/ui/SymbolIcon.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace quorvel {

ProfileSummaryView::ProfileSummaryView(QWidget* parent)
    : QAbstractButton(parent)
    , m_avatar(new QLabel(this))
    , m_name(new QLabel(this))
    , m_chevron(new QLabel(this)) {
    setObjectName(QStringLiteral("profileSummary"));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(8);
    layout->addWidget(m_avatar);
    layout->addWidget(m_name, 1);
    layout->addWidget(m_chevron);
    for (QLabel* label : {m_avatar, m_name, m_chevron})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_name->setObjectName(QStringLiteral("profileSummaryName"));
    QFont nameFont = font();
    nameFont.setPixelSize(13);
    m_name->setFont(nameFont);
    connect(this, &QAbstractButton::clicked, this, &ProfileSummaryView::profileRequested);
    refresh();
}

void ProfileSummaryView::refresh() {
    const QPalette& pal = palette();
    m_avatar->setPixmap(
        symbolIcon(QStringLiteral("person.circle"), pal.color(QPalette::WindowText)).pixmap(22, 22));
    m_chevron->setPixmap(
        symbolIcon(QStringLiteral("chevron.right"), pal.color(QPalette::WindowText)).pixmap(12, 12));
    m_name->setText(localizedText(QStringLiteral("Not signed in")));
    QPalette namePalette = m_name->palette();
    namePalette.setColor(QPalette::WindowText, secondaryTextColor(pal));
    m_name->setPalette(namePalette);
    setToolTip(m_name->text());
}

QSize ProfileSummaryView::sizeHint() const {
    return layout()->sizeHint();
}

void ProfileSummaryView::paintEvent(QPaintEvent*) {
    if (!underMouse())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor hover(Qt::gray);
    hover.setAlphaF(0.12f);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, hover);
}

void ProfileSummaryView::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    update();
}

void ProfileSummaryView::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    update();
}

} // namespace quorvel
