/*
 * Header-only test helpers that render a note body as comparable text. dump walks each paragraph's
 * fragments, writing blockDescription once per paragraph and charDescription only where the run
 * format changes. Properties equal to the RTF defaults or unset are left out, so an explicit
 * default and an absent one describe alike.
 */
#pragma once

#include "notes/RichTextAttachments.h"
#include "notes/RtfDialect.h"

#include <QCryptographicHash>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextList>

#include <string>

namespace quorvel::testing {

// Everything of a note body a user can see, as text: one line per paragraph with its formatting,
// then runs of characters that share one character formatting. Two bodies look the same exactly
// when their dumps are equal, however their formats happen to be split or spelled.
inline QString charDescription(const QTextDocument& document, const QTextCharFormat& f) {
    QStringList parts;
    // A family equal to rtf::kDefaultFamily is dropped, so it reads the same as no family at all.
    QString family = f.fontFamilies().toStringList().value(0);
    if (family == rtf::kDefaultFamily)
        family.clear();
    if (!family.isEmpty())
        parts << QStringLiteral("font=%1").arg(family);
    // A missing size counts as the default size; three decimals make 12 print as 12.000, so sizes
    // closer than 0.0005 compare equal.
    const double size =
        f.hasProperty(QTextFormat::FontPointSize) ? f.fontPointSize() : rtf::kDefaultPointSize;
    if (size != rtf::kDefaultPointSize)
        parts << QStringLiteral("size=%1").arg(size, 0, 'f', 3);
    // Any weight from DemiBold up shows as bold, so weights 600 and 700 give the same text.
    if (f.fontWeight() >= QFont::DemiBold)
        parts << QStringLiteral("bold");
    if (f.fontItalic())
        parts << QStringLiteral("italic");
    if (f.fontUnderline())
        parts << QStringLiteral("underline");
    if (f.fontStrikeOut())
        parts << QStringLiteral("strike");
    // NoBrush means no colour set; ARGB hex keeps alpha, so opaque red prints as #ffff0000.
    if (f.foreground().style() != Qt::NoBrush)
        parts << QStringLiteral("fg=%1").arg(f.foreground().color().name(QColor::HexArgb));
    if (f.background().style() != Qt::NoBrush)
        parts << QStringLiteral("bg=%1").arg(f.background().color().name(QColor::HexArgb));
    if (f.verticalAlignment() == QTextCharFormat::AlignSuperScript)
        parts << QStringLiteral("super");
    if (f.verticalAlignment() == QTextCharFormat::AlignSubScript)
        parts << QStringLiteral("sub");
    if (f.isAnchor())
        parts << QStringLiteral("href=%1").arg(f.anchorHref());
    if (f.isImageFormat()) {
        const QTextImageFormat image = f.toImageFormat();
        const QSizeF size = attachments::sizeInPoints(document, image);
        const QByteArray data = attachments::data(document, image);
        // Size in points, byte count and the first 12 hex digits of the SHA-1 of the bytes, so two
        // images of equal size but different bytes still differ.
        parts << QStringLiteral("image=%1x%2,%3 bytes,%4")
                     .arg(size.width())
                     .arg(size.height())
                     .arg(data.size())
                     .arg(QString::fromLatin1(
                         QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex().left(12)));
    }
    return parts.join(u',');
}

inline QString blockDescription(const QTextBlock& block) {
    const QTextBlockFormat f = block.blockFormat();
    QStringList parts;
    if (f.hasProperty(QTextFormat::BlockAlignment))
        parts << QStringLiteral("align=%1").arg(int(f.alignment() & Qt::AlignHorizontal_Mask));
    // A list paragraph shows its list's style and level, and its left margin and first-line indent
    // are not shown.
    if (QTextList* list = block.textList()) {
        parts << QStringLiteral("list=%1/%2").arg(int(list->format().style())).arg(list->format().indent());
    } else {
        if (f.leftMargin())
            parts << QStringLiteral("left=%1").arg(f.leftMargin());
        if (f.textIndent())
            parts << QStringLiteral("first=%1").arg(f.textIndent());
    }
    if (f.rightMargin())
        parts << QStringLiteral("right=%1").arg(f.rightMargin());
    if (f.topMargin())
        parts << QStringLiteral("before=%1").arg(f.topMargin());
    if (f.bottomMargin())
        parts << QStringLiteral("after=%1").arg(f.bottomMargin());
    return parts.join(u',');
}

inline std::string dump(const QTextDocument& document) {
    QString out;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        out += QStringLiteral("¶[%1]").arg(blockDescription(block));
        QString runFormat;
        bool first = true;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QString format = charDescription(document, it.fragment().charFormat());
            // A new {format} is written only where the format differs from the previous
            // fragment's, so one run split into several fragments dumps as one.
            if (first || format != runFormat)
                out += QStringLiteral("{%1}").arg(format);
            first = false;
            runFormat = format;
            out += it.fragment().text();
        }
        out += u'\n';
    }
    return out.toStdString();
}

} // namespace quorvel::testing
