/*
 * Two row widgets sharing one look: a plain container and a clickable button. Each gets a
 * horizontal layout with 12 px side margins and 10 px top and bottom margins, which callers fill
 * through content(). Each keeps its own hover flag, set on enter and cleared on leave, and paints
 * only a faint grey fill while the flag is set.
 */
#include "accounts/ui/RowButton.h"

#include <QHBoxLayout>
#include <QPainter>

namespace quorvel {

namespace {

QHBoxLayout* rowLayout(QWidget* row) {
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(12);
    return layout;
}

// Grey at 8% opacity over the whole rectangle; nothing is drawn when the pointer is not over the
// row.
void paintHover(QWidget* row, bool hovering) {
    if (!hovering)
        return;
    QPainter painter(row);
    QColor grey(Qt::gray);
    grey.setAlphaF(0.08f);
    painter.fillRect(row->rect(), grey);
}

} // namespace

RowContainer::RowContainer(QWidget* parent)
    : QWidget(parent)
    , m_layout(rowLayout(this)) {
    setAttribute(Qt::WA_Hover);
}

void RowContainer::paintEvent(QPaintEvent*) {
    paintHover(this, m_isHovering);
}

void RowContainer::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    m_isHovering = true;
    update();
}

void RowContainer::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    m_isHovering = false;
    update();
}

RowButton::RowButton(Role role, QWidget* parent)
    : QAbstractButton(parent)
    , m_layout(rowLayout(this))
    , m_role(role) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The size hint comes from the row layout, so the height follows the tallest content widget plus
// 20 pixels of margin.
QSize RowButton::sizeHint() const {
    return m_layout->sizeHint();
}

// No button frame or text is drawn; the widgets in the layout supply all the content.
void RowButton::paintEvent(QPaintEvent*) {
    paintHover(this, m_isHovering);
}

void RowButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    m_isHovering = true;
    update();
}

void RowButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    m_isHovering = false;
    update();
}

} // namespace quorvel
