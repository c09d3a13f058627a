#include "app/WindowSize.h"

#include <algorithm>

namespace quorvel {

QSize fittedWindowSize(QSize wanted, QSize available, QSize minimum) {
    QSize size = wanted;
    if (available.width() > 0)
        size.setWidth(std::min(size.width(), available.width()));
    if (available.height() > 0)
        size.setHeight(std::min(size.height(), available.height()));
    // A screen smaller than the minimum still gets a usable window; it may reach past the edge.
    return size.expandedTo(minimum);
}

} // namespace quorvel
