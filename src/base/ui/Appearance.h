#pragma once

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QPalette>

namespace quorvel {

// Text styles of the window, derived from the platform's font and palette so the look follows
// the desktop.
inline QColor secondaryTextColor(const QPalette& palette) {
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.55f);
    return color;
}

inline QFont headlineFont() {
    QFont font = QApplication::font();
    font.setBold(true);
    return font;
}

inline QFont captionFont(int smallerBy = 2) {
    QFont font = QApplication::font();
    if (font.pixelSize() > 0)
        font.setPixelSize(std::max(8, font.pixelSize() - smallerBy));
    else
        font.setPointSizeF(std::max(7.0, font.pointSizeF() - smallerBy * 0.75));
    return font;
}

} // namespace quorvel
