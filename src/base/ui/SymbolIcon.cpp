/*
 * Turns a design symbol name into a QIcon. symbolIcon asks themeIconName for a freedesktop name
 * and returns the icon theme's icon when the theme has one. Otherwise it falls back to
 * tintedBundledIcon, which renders the bundled SVG resource of the same name at several sizes and
 * recolours it. The tint therefore only affects the bundled fallback.
 */
#include "base/ui/SymbolIcon.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <utility>

namespace quorvel {

// Unknown symbols map to an empty QString, because QHash::value returns a default-constructed
// value for a missing key.
QString themeIconName(const QString& symbol) {
    // A function-local static, built once on the first call and shared by every later call.
    static const QHash<QString, QString> names{
        {QStringLiteral("plus"), QStringLiteral("list-add")},
        {QStringLiteral("trash"), QStringLiteral("edit-delete")},
        {QStringLiteral("square.and.arrow.up"), QStringLiteral("document-export")},
        {QStringLiteral("pencil"), QStringLiteral("document-edit")},
        {QStringLiteral("doc.on.doc"), QStringLiteral("edit-copy")},
        {QStringLiteral("person.circle"), QStringLiteral("avatar-default")},
        {QStringLiteral("chevron.right"), QStringLiteral("go-next")},
        {QStringLiteral("waveform.badge.mic"), QStringLiteral("audio-input-microphone")},
        {QStringLiteral("book.pages"), QStringLiteral("document-open")},
        {QStringLiteral("photo"), QStringLiteral("image-x-generic")},
        {QStringLiteral("bold"), QStringLiteral("format-text-bold")},
        {QStringLiteral("italic"), QStringLiteral("format-text-italic")},
        {QStringLiteral("underline"), QStringLiteral("format-text-underline")},
        {QStringLiteral("text.alignleft"), QStringLiteral("format-justify-left")},
        {QStringLiteral("text.aligncenter"), QStringLiteral("format-justify-center")},
        {QStringLiteral("text.alignright"), QStringLiteral("format-justify-right")},
        {QStringLiteral("increase.indent"), QStringLiteral("format-indent-more")},
        {QStringLiteral("decrease.indent"), QStringLiteral("format-indent-less")},
        {QStringLiteral("superscript"), QStringLiteral("format-text-superscript")},
        {QStringLiteral("subscript"), QStringLiteral("format-text-subscript")},
        {QStringLiteral("list.bullet"), QStringLiteral("format-list-unordered")},
        {QStringLiteral("list.number"), QStringLiteral("format-list-ordered")},
    };
    return names.value(symbol);
}

namespace {

// Returns a null QIcon when the resource is missing or is not valid SVG. Each of the six sizes
// gets a Normal and a Disabled pixmap, twelve in all, so QIcon can pick an exact size instead of
// scaling one bitmap.
QIcon tintedBundledIcon(const QString& symbol, const QColor& tint) {
    QSvgRenderer renderer(QStringLiteral(":/quorvel/icons/%1.svg").arg(symbol));
    if (!renderer.isValid())
        return {};
    // Qt's own disabled look greys a dark drawing into a dark drawing: a disabled button would look
    // pressable. Disabled icons are drawn faint instead.
    QColor faint = tint;
    // For example, an opaque tint (alpha 1.0) gives a disabled alpha of 0.35, and a tint at 0.5
    // gives 0.175.
    faint.setAlphaF(tint.alphaF() * 0.35f);
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        for (const auto& [mode, colour] :
             {std::pair{QIcon::Normal, tint}, std::pair{QIcon::Disabled, faint}}) {
            QPixmap pixmap(size, size);
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            renderer.render(&painter);
            // The drawings are single-colour outlines; recolour them in the text colour.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            // SourceIn keeps the alpha of what was just drawn and replaces only its colour, so
            // antialiased edges keep their partial coverage in the new colour.
            painter.fillRect(pixmap.rect(), colour);
            painter.end();
            icon.addPixmap(pixmap, mode);
        }
    }
    return icon;
}

} // namespace

// A theme icon is returned untinted; the theme lookup is skipped for symbols that have no mapping.
QIcon symbolIcon(const QString& symbol, const QColor& tint) {
    const QString themeName = themeIconName(symbol);
    if (!themeName.isEmpty() && QIcon::hasThemeIcon(themeName))
        return QIcon::fromTheme(themeName);
    return tintedBundledIcon(symbol, tint);
}

} // namespace quorvel
