/*
 * Places its own QLayoutItems in rows that wrap. arrange serves both heightForWidth (measuring
 * only) and setGeometry (placing), so the height reported always matches the rows laid out.
 * sizeHint asks for one unwrapped row; minimumSize only for the widest item.
 */
#include "base/ui/FlowLayout.h"

#include <QWidget>

#include <algorithm>

namespace quorvel {

FlowLayout::FlowLayout(QWidget* parent, int spacing)
    : QLayout(parent)
    , m_gap(spacing) {}

FlowLayout::~FlowLayout() {
    // takeAt returns null once the list is empty, which ends the loop. Deleting here means the
    // layout owns every item added to it.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
    m_items.append(item);
}

QLayoutItem* FlowLayout::takeAt(int index) {
    // An index out of range gives null instead of failing.
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

int FlowLayout::heightForWidth(int width) const {
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const {
    // As narrow as the widest single item: everything else wraps.
    QSize size;
    for (const QLayoutItem* item : m_items)
        size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : m_items) {
        if (item->isEmpty())
            continue;
        // The gap only goes between items: three of width 50 with gap 4 give 158.
        width += item->sizeHint().width() + (width > 0 ? m_gap : 0);
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const QMargins m = contentsMargins();
    const QRect area = rect.marginsRemoved(m);
    const bool rightToLeft = parentWidget() && parentWidget()->layoutDirection() == Qt::RightToLeft;
    int x = 0;
    int y = area.y();
    int rowHeight = 0;
    for (QLayoutItem* item : m_items) {
        if (item->isEmpty())
            continue;
        const QSize size = item->sizeHint().boundedTo(item->maximumSize()).expandedTo(item->minimumSize());
        // The x > 0 test puts an item wider than the area on a row of its own instead of wrapping
        // forever.
        if (x > 0 && x + size.width() > area.width()) {
            x = 0;
            y += rowHeight + m_gap;
            rowHeight = 0;
        }
        if (apply) {
            // Mirrors within the area: with area x 0, width 100 and a 30-wide item at x 0, left is
            // 70.
            const int left = rightToLeft ? area.right() + 1 - x - size.width() : area.x() + x;
            item->setGeometry(QRect(QPoint(left, y), size));
        }
        x += size.width() + m_gap;
        rowHeight = std::max(rowHeight, size.height());
    }
    // Height from the rect's top, margins included. With margins of 2 and two rows of 20 with gap
    // 4, y ends at 26, giving 26+20+2 = 48. With no visible items, only the two margins remain.
    return y + rowHeight - rect.y() + m.bottom();
}

} // namespace quorvel
