#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace quorvel {

// The icon for a symbol name of the design ("plus", "trash", …): the icon theme's counterpart
// when the theme has one, otherwise the bundled drawing in `tint`.
QIcon symbolIcon(const QString& symbol, const QColor& tint);

// The freedesktop icon-theme name standing for a symbol, or an empty text when none does.
QString themeIconName(const QString& symbol);

} // namespace quorvel
