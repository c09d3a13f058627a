/*
 * Turns a QTextDocument into RTF in the desktop text system's dialect, and can also return image
 * files for a package. Writer::run first walks every block to give indices to fonts, colours and
 * lists. It then writes the body into a separate buffer. The header (font, colour, expanded-colour
 * and list tables, page setup) is built only after that, because writing the body can still add
 * fonts and colours. During the body, m_state holds the character formatting already in effect, so
 * only changes are written; link fields save and restore that state. m_pendingSpace notes that the
 * last control word still needs a space before literal text.
 */
#include "notes/RtfWriter.h"

#include "notes/RichTextAttachments.h"
#include "notes/RtfDialect.h"

#include <QBuffer>
#include <QColor>
#include <QHash>
#include <QImage>
#include <QSet>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextList>
#include <QUrl>

#include <cmath>

namespace quorvel::rtf {
namespace {

// Character formatting already in effect at the current output point. Font -1 and size -1 never
// match a real value, so the first fragment always writes \f and \fs. foreground starts at -1 so
// \cf is written once; background starts at 0, the auto entry, so \cb appears only once a
// background is set.
struct CharOut {
    int font = -1;
    double size = -1;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
    int foreground = -1;
    int background = 0;
    // 1 is superscript, -1 subscript, 0 the baseline.
    int vertical = 0;
};

// Paragraph settings in twips. Consecutive blocks with equal values share one \pard. list is the
// 1-based list id, or 0 for no list; listLevel is 0-based.
struct ParaOut {
    int alignment = -1; // -1 natural, else Qt alignment flags
    int leftIndent = 0;
    int firstLineIndent = 0;
    int rightIndent = 0;
    int spaceBefore = 0;
    int spaceAfter = 0;
    int list = 0;
    int listLevel = 0;
    bool keepWithNext = false;

    bool operator==(const ParaOut&) const = default;
};

// Rounds to the nearest twip, with halves rounded away from zero.
int twips(double points) {
    return int(std::lround(points * kTwipsPerPoint));
}

// Uses the first family in the list, or kDefaultFamily when there is none.
QString familyOf(const QTextCharFormat& format) {
    const QStringList families = format.fontFamilies().toStringList();
    QString family = families.isEmpty() ? QString() : families.first();
    if (family.isEmpty())
        family = kDefaultFamily;
    // A name may not end the table entry early or open a group.
    family.remove(u';');
    family.remove(u'{');
    family.remove(u'}');
    family.remove(u'\\');
    // If stripping leaves only blanks (for a name such as "{}"), the default family is used
    // instead.
    return family.trimmed().isEmpty() ? kDefaultFamily : family.trimmed();
}

// A point size wins; otherwise a pixel size is scaled by 0.75 (72 points per 96 pixels), so 16px
// becomes 12pt; otherwise the default size.
double pointSizeOf(const QTextCharFormat& format) {
    if (format.hasProperty(QTextFormat::FontPointSize) && format.fontPointSize() > 0)
        return format.fontPointSize();
    if (format.hasProperty(QTextFormat::FontPixelSize) && format.intProperty(QTextFormat::FontPixelSize) > 0)
        return format.intProperty(QTextFormat::FontPixelSize) * 0.75; // CSS pixels of pasted HTML
    return kDefaultPointSize;
}

// The order of the tests matters. "serif" counts only without "sans", so "PT Serif" is roman.
// "DejaVu Sans Mono" fails the roman test, then matches "mono" and is modern, before the swiss
// test would take "sans".
const char* fontClass(const QString& family) {
    const QString f = family.toLower();
    if (f.contains(QLatin1String("times")) || f.contains(QLatin1String("georgia")) ||
        (f.contains(QLatin1String("serif")) && !f.contains(QLatin1String("sans"))))
        return "\\froman";
    if (f.contains(QLatin1String("courier")) || f.contains(QLatin1String("mono")) ||
        f.contains(QLatin1String("menlo")) || f.contains(QLatin1String("consol")))
        return "\\fmodern";
    if (f.contains(QLatin1String("helvetica")) || f.contains(QLatin1String("arial")) ||
        f.contains(QLatin1String("sans")))
        return "\\fswiss";
    return "\\fnil";
}

// Scales a 0–1 channel to the 0–100000 range of \cssrgb; for example 0.5 becomes 50000. Values
// outside 0–1 are clamped first.
int componentOf(double value) {
    return int(std::lround(std::clamp(value, 0.0, 1.0) * 100000));
}

// Accepts only ASCII letters, digits, space and . _ - ( ) up to 200 characters, so the later
// toLatin1 loses nothing. A name with a leading or trailing space, a leading dot, or the reserved
// name TXT.rtf is refused.
bool isSafeAttachmentName(const QString& name) {
    if (name.isEmpty() || name.size() > 200 || name.startsWith(u' ') || name.endsWith(u' ') ||
        name == QLatin1String("TXT.rtf") || name.startsWith(u'.'))
        return false;
    for (QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                        u == ' ' || u == '.' || u == '_' || u == '-' || u == '(' || u == ')';
        if (!ok)
            return false;
    }
    return true;
}

// A writer for a single conversion: run moves the collected files out, so it is meant to be called
// once.
class Writer {
public:
    Writer(const QTextDocument& document, Images images, std::optional<PageSetup> page)
        : m_document(document)
        , m_images(images)
        , m_page(page) {}

    // Writes the body first into a separate buffer so that every index it hands out is in place
    // when the header tables are written.
    Written run() {
        collectTables();
        QByteArray body;
        body.reserve(m_document.characterCount() + 1024);
        // Every write helper appends through m_out, so it must point at a buffer for the whole of
        // writeBody.
        m_out = &body;
        writeBody();
        m_out = nullptr;

        Written result;
        QByteArray& out = result.rtf;
        out.reserve(body.size() + 1024);
        out += "{\\rtf1\\ansi\\ansicpg1252\\cocoartf2822\n\\cocoatextscaling0\\cocoaplatform0{\\fonttbl";
        for (int i = 0; i < m_fonts.size(); ++i) {
            // Each font entry is \fN, a class word, \fcharset0 and the escaped name ended by ';',
            // with N its index in m_fonts.
            out += "\\f" + QByteArray::number(i) + fontClass(m_fonts[i]) + "\\fcharset0 ";
            out += escapeText(m_fonts[i]);
            out += ';';
        }
        // Entry 0 is the empty auto colour and entry 1 is white. m_colors therefore starts at
        // index 2, the offset colorIndex uses.
        out += "}\n{\\colortbl;\\red255\\green255\\blue255;";
        for (const QColor& color : std::as_const(m_colors))
            out += "\\red" + QByteArray::number(color.red()) + "\\green" + QByteArray::number(color.green()) +
                   "\\blue" + QByteArray::number(color.blue()) + ';';
        // The expanded table repeats the same slots in the same order: two empty entries, then one
        // \cssrgb per colour. A fourth component is added only for colours that are not opaque.
        out += "}\n{\\*\\expandedcolortbl;;";
        for (const QColor& color : std::as_const(m_colors)) {
            out += "\\cssrgb\\c" + QByteArray::number(componentOf(color.redF())) + "\\c" +
                   QByteArray::number(componentOf(color.greenF())) + "\\c" +
                   QByteArray::number(componentOf(color.blueF()));
            if (color.alpha() < 255)
                out += "\\c" + QByteArray::number(componentOf(color.alphaF()));
            out += ';';
        }
        out += "}\n";
        writeListTables(out);
        // One margin value is used for all four sides.
        if (m_page)
            out += "\\paperw" + QByteArray::number(twips(m_page->width)) + "\\paperh" +
                   QByteArray::number(twips(m_page->height)) + "\\margl" +
                   QByteArray::number(twips(m_page->margin)) + "\\margr" +
                   QByteArray::number(twips(m_page->margin)) + "\\margt" +
                   QByteArray::number(twips(m_page->margin)) + "\\margb" +
                   QByteArray::number(twips(m_page->margin)) + "\n";
        // The body comes last; its closing brace is then added to end the outer rtf group.
        out += body;
        out += '}';
        result.attachments = std::move(m_files);
        return result;
    }

private:
    // --- tables ---------------------------------------------------------------------------------

    void collectTables() {
        // Lists get 1-based ids in the order they first appear. The same ids are used in the list
        // table, the override table and \ls.
        for (QTextBlock block = m_document.begin(); block.isValid(); block = block.next()) {
            if (QTextList* list = block.textList(); list && !m_listIds.contains(list)) {
                m_listIds.insert(list, int(m_lists.size()) + 1);
                m_lists.append(list);
            }
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat format = it.fragment().charFormat();
                fontIndex(familyOf(format));
                // Only brushes that are actually set take a colour-table slot.
                if (const QBrush brush = format.foreground(); brush.style() != Qt::NoBrush)
                    colorIndex(brush.color());
                if (const QBrush brush = format.background(); brush.style() != Qt::NoBrush)
                    colorIndex(brush.color());
            }
        }
    }

    // Fonts are numbered from zero in order of first use; the number is what \f refers to.
    int fontIndex(const QString& family) {
        const auto it = m_fontIndex.constFind(family);
        if (it != m_fontIndex.constEnd())
            return *it;
        m_fontIndex.insert(family, int(m_fonts.size()));
        m_fonts.append(family);
        return int(m_fonts.size()) - 1;
    }

    // Opaque white always maps to the fixed entry 1. Other colours are keyed by their 64-bit RGBA,
    // so colours that differ only in alpha get separate entries. The first new colour gets 2, the
    // next 3, and so on.
    int colorIndex(const QColor& color) {
        const QColor rgb = color.toRgb();
        if (rgb.rgba() == 0xFFFFFFFFu)
            return 1; // entry 1 is always white in this dialect
        const QRgba64 key = rgb.rgba64();
        const auto it = m_colorIndex.constFind(quint64(key));
        if (it != m_colorIndex.constEnd())
            return *it;
        const int index = int(m_colors.size()) + 2;
        m_colorIndex.insert(quint64(key), index);
        m_colors.append(rgb);
        return index;
    }

    // Writes one \list per QTextList, with as many levels as its indent (clamped to 1–9). Each
    // level indents by kListLevelIndentTwips times (level + 1) with a hanging first line of 360
    // twips, the same values paraOf gives list paragraphs.
    void writeListTables(QByteArray& out) {
        if (m_lists.isEmpty())
            return;
        out += "{\\*\\listtable";
        for (int i = 0; i < m_lists.size(); ++i) {
            const QTextListFormat format = m_lists[i]->format();
            const ListStyleName* style = styleName(format.style());
            const int id = i + 1;
            out += "{\\list\\listtemplateid" + QByteArray::number(id) + "\\listhybrid";
            // Template ids are id*100 + level + 1, so list 2, level 0 gets 201 and they never
            // collide for up to 9 levels.
            const int levels = std::clamp(format.indent(), 1, 9);
            for (int level = 0; level < levels; ++level) {
                const QByteArray nfc = QByteArray::number(style->nfc);
                out += "{\\listlevel\\levelnfc" + nfc + "\\levelnfcn" + nfc +
                       "\\leveljc0\\leveljcn0\\levelfollow0\\levelstartat1\\levelspace360\\levelindent0{\\*"
                       "\\levelmarker \\{" +
                       QByteArray(style->marker) + "\\}" + (style->nfc == 23 ? "" : ".") + "}";
                // A bullet holds no number: a placeholder position there makes word processors show
                // their own placeholder sign instead of the bullet.
                if (style->nfc == 23)
                    out += "{\\leveltext\\leveltemplateid" + QByteArray::number(id * 100 + level + 1) +
                           "\\'01\\uc0\\u" + QByteArray::number(bulletFor(style->style).unicode()) +
                           " ;}{\\levelnumbers;}";
                else
                    out += "{\\leveltext\\leveltemplateid" + QByteArray::number(id * 100 + level + 1) +
                           "\\'02\\'0" + QByteArray::number(level) + ".;}{\\levelnumbers\\'01;}";
                // For numbered styles, the leveltext holds length \'02, a placeholder for this
                // level, then '.'. \levelnumbers \'01 marks position 1 as that placeholder.
                // Bullets instead have length \'01 and the bullet character.
                out += "\\fi-360\\li" + QByteArray::number(kListLevelIndentTwips * (level + 1)) + "\\lin" +
                       QByteArray::number(kListLevelIndentTwips * (level + 1)) + " }";
            }
            out += "{\\listname ;}\\listid" + QByteArray::number(id) + '}';
        }
        // Override n points at list n, so \ls and \listid numbers coincide.
        out += "}\n{\\*\\listoverridetable";
        for (int i = 0; i < m_lists.size(); ++i)
            out += "{\\listoverride\\listid" + QByteArray::number(i + 1) + "\\listoverridecount0\\ls" +
                   QByteArray::number(i + 1) + '}';
        out += "}\n";
    }

    // Finds the table entry for a Qt list style and falls back to the first entry for any style
    // not listed. nfc 23 is the RTF bullet format.
    static const ListStyleName* styleName(QTextListFormat::Style style) {
        for (const ListStyleName& entry : kListStyles)
            if (entry.style == style)
                return &entry;
        return &kListStyles[0];
    }

    // Circle and square styles get their own bullet characters; every other style uses the
    // ordinary bullet.
    static QChar bulletFor(QTextListFormat::Style style) {
        switch (style) {
        case QTextListFormat::ListCircle:
            return QChar(0x25E6);
        case QTextListFormat::ListSquare:
            return QChar(0x25AA);
        default:
            return QChar(0x2022);
        }
    }

    // --- body -----------------------------------------------------------------------------------

    ParaOut paraOf(const QTextBlock& block) const {
        const QTextBlockFormat format = block.blockFormat();
        ParaOut para;
        if (format.hasProperty(QTextFormat::BlockAlignment))
            para.alignment = int(format.alignment() & Qt::AlignHorizontal_Mask);
        if (QTextList* list = block.textList()) {
            para.list = m_listIds.value(list);
            para.listLevel = std::clamp(list->format().indent(), 1, 9) - 1;
            para.leftIndent = kListLevelIndentTwips * (para.listLevel + 1);
            para.firstLineIndent = -kListLevelIndentTwips;
        } else {
            const double indentWidth = m_document.indentWidth();
            // Block margins are in points; the indent count is multiplied by the document's indent
            // width before the twips conversion.
            para.leftIndent = twips(format.leftMargin() + format.indent() * indentWidth);
            para.firstLineIndent = twips(format.textIndent());
        }
        // A heading stays on the page of what it heads.
        para.keepWithNext = format.headingLevel() > 0;
        para.rightIndent = twips(format.rightMargin());
        para.spaceBefore = twips(format.topMargin());
        para.spaceAfter = twips(format.bottomMargin());
        return para;
    }

    // Writes \pard and then only the settings that differ from zero, so a plain paragraph is just
    // \pard\pardirnatural\partightenfactor0.
    void writeParagraphFormat(const ParaOut& para, bool first) {
        QByteArray& out = *m_out;
        out += "\\pard";
        // List paragraphs get fixed tab stops; their \listtext is framed by tab characters.
        if (para.list)
            out += "\\tx220\\tx720";
        if (para.leftIndent)
            out += "\\li" + QByteArray::number(para.leftIndent);
        if (para.firstLineIndent)
            out += "\\fi" + QByteArray::number(para.firstLineIndent);
        if (para.rightIndent)
            out += "\\ri" + QByteArray::number(para.rightIndent);
        if (para.spaceBefore)
            out += "\\sb" + QByteArray::number(para.spaceBefore);
        if (para.spaceAfter)
            out += "\\sa" + QByteArray::number(para.spaceAfter);
        if (para.keepWithNext)
            out += "\\keepn";
        out += "\\pardirnatural";
        if (para.alignment >= 0) {
            // Centre is tested before right and justify; any other horizontal value, including
            // plain left, becomes \ql.
            if (para.alignment & Qt::AlignHCenter)
                out += "\\qc";
            else if (para.alignment & Qt::AlignRight)
                out += "\\qr";
            else if (para.alignment & Qt::AlignJustify)
                out += "\\qj";
            else
                out += "\\ql";
        }
        out += "\\partightenfactor0\n";
        if (first)
            out += '\n';
        // The level first: a reader that applies the list on \ls takes the level it knows by then.
        if (para.list)
            out += "\\ilvl" + QByteArray::number(para.listLevel) + "\\ls" + QByteArray::number(para.list);
    }

    // Paragraphs are separated by a backslash-newline, which RTF reads as \par.
    void writeBody() {
        std::optional<ParaOut> previous;
        for (QTextBlock block = m_document.begin(); block.isValid(); block = block.next()) {
            if (block != m_document.begin())
                *m_out += "\\\n";
            const ParaOut para = paraOf(block);
            // Paragraph formatting is written only for the first block or when it differs from the
            // previous one. After \ls the next text needs a delimiting space, so m_pendingSpace is
            // set for list paragraphs.
            if (!previous || !(*previous == para)) {
                writeParagraphFormat(para, !previous);
                m_pendingSpace = para.list != 0;
            }
            previous = para;
            if (QTextList* list = block.textList()) {
                if (m_pendingSpace)
                    *m_out += ' ';
                m_pendingSpace = false;
                *m_out += "{\\listtext\t";
                const bool uc0 = m_uc0; // what the group sets ends with it
                const QTextListFormat::Style style = list->format().style();
                const QTextBlockFormat::MarkerType marker = block.blockFormat().marker();
                const bool task = marker != QTextBlockFormat::MarkerType::NoMarker;
                // Ballot boxes for readers that show the list text as it stands.
                writeText(
                    task ? QString(QChar(marker == QTextBlockFormat::MarkerType::Checked ? 0x2611 : 0x2610))
                    : styleName(style)->nfc == 23 ? QString(bulletFor(style))
                                                  : list->itemText(block));
                *m_out += "\t}";
                m_uc0 = uc0;
                // A task item also writes an ignorable destination named kTaskWord, ending in 1
                // when checked and 0 when not.
                if (task)
                    *m_out += "{\\*\\" + QByteArray(kTaskWord) +
                              (marker == QTextBlockFormat::MarkerType::Checked ? "1" : "0") + '}';
            }
            for (auto it = block.begin(); !it.atEnd(); ++it)
                writeFragment(it.fragment());
            // Any open link field is closed at the end of each paragraph, so a field never spans a
            // paragraph break.
            closeField();
        }
    }

    // A change of link target closes the current field before the new one opens. The character
    // format is written after that, so it goes inside the field result.
    void writeFragment(const QTextFragment& fragment) {
        const QTextCharFormat format = fragment.charFormat();
        const QString text = fragment.text();
        const QString href = format.isAnchor() ? format.anchorHref() : QString();
        if (href != m_fieldHref) {
            closeField();
            if (!href.isEmpty())
                openField(href);
        }
        writeCharFormat(format);
        // In image and attachment fragments, each object replacement character becomes one image;
        // other characters are written as text.
        if (attachments::isAttachment(format) || format.isImageFormat()) {
            for (QChar c : text) {
                if (c == QChar::ObjectReplacementCharacter)
                    writeImage(format.toImageFormat());
                else
                    writeText(QString(c));
            }
            return;
        }
        writeText(text);
    }

    // Opens a HYPERLINK field, leaving the fldrslt group open for the link text.
    void openField(const QString& href) {
        QByteArray& out = *m_out;
        out += "{\\field{\\*\\fldinst{HYPERLINK \"";
        // Percent-encoded, so no quote, brace or backslash can end the instruction early.
        out += QUrl(href)
                   .toEncoded()
                   .replace('"', "%22")
                   .replace('\\', "%5C")
                   .replace('{', "%7B")
                   .replace('}', "%7D");
        out += "\"}}{\\fldrslt ";
        m_fieldHref = href;
        // Formatting written inside the result group ends at its closing brace. The outside state
        // is saved so that closeField can restore it, and the next fragment then writes its
        // differences against what is really in effect.
        m_savedState = m_state;
        m_savedUc0 = m_uc0;
        // "{\fldrslt " already ends with a delimiting space.
        m_pendingSpace = false;
    }

    // Does nothing unless a field is open; "}}" closes the result group and then the field group.
    void closeField() {
        if (m_fieldHref.isEmpty())
            return;
        *m_out += "}}";
        m_fieldHref.clear();
        m_state = m_savedState;
        m_uc0 = m_savedUc0;
        m_pendingSpace = false;
    }

    // Compares the fragment's format with m_state and writes only what changed, in three batches.
    // Each batch that is not empty ends with a space, and the next text then needs no extra
    // delimiter.
    void writeCharFormat(const QTextCharFormat& format) {
        QByteArray& out = *m_out;
        CharOut next;
        next.font = fontIndex(familyOf(format));
        next.size = pointSizeOf(format);
        // Any weight from DemiBold upward counts as bold.
        next.bold = format.fontWeight() >= QFont::DemiBold;
        next.italic = format.fontItalic();
        next.underline = format.fontUnderline();
        next.strike = format.fontStrikeOut();
        const QBrush foreground = format.foreground();
        next.foreground = foreground.style() != Qt::NoBrush ? colorIndex(foreground.color()) : 0;
        const QBrush background = format.background();
        next.background = background.style() != Qt::NoBrush ? colorIndex(background.color()) : 0;
        next.vertical = format.verticalAlignment() == QTextCharFormat::AlignSuperScript ? 1
                        : format.verticalAlignment() == QTextCharFormat::AlignSubScript ? -1
                                                                                        : 0;
        CharOut& now = m_state;
        QByteArray words;
        auto group = [&] {
            if (!words.isEmpty()) {
                out += words;
                out += ' ';
                words.clear();
                m_pendingSpace = false;
            }
        };
        if (next.font != now.font)
            words += "\\f" + QByteArray::number(next.font);
        if (next.bold != now.bold)
            words += next.bold ? "\\b" : "\\b0";
        if (next.italic != now.italic)
            words += next.italic ? "\\i" : "\\i0";
        // Sizes are written in half points. Whole and half point sizes use \fs alone: 12.5 becomes
        // \fs25. Other fractions add \fsmilli: 12.3 gives halfPoints 24.6, so \fs24\fsmilli12300.
        if (next.size != now.size) {
            const double halfPoints = next.size * 2;
            if (halfPoints == std::floor(halfPoints)) {
                words += "\\fs" + QByteArray::number(int(halfPoints));
            } else {
                words += "\\fs" + QByteArray::number(int(std::floor(halfPoints))) + "\\fsmilli" +
                         QByteArray::number(int(std::lround(next.size * 1000)));
            }
        }
        group();
        if (next.foreground != now.foreground)
            words += "\\cf" + QByteArray::number(next.foreground);
        if (next.background != now.background)
            words += "\\cb" + QByteArray::number(next.background);
        group();
        if (next.underline != now.underline)
            words += next.underline ? "\\ul \\ulc0" : "\\ulnone";
        if (next.strike != now.strike)
            words += next.strike ? "\\strike \\strikec0" : "\\strike0\\striked0";
        if (next.vertical != now.vertical)
            words += next.vertical > 0 ? "\\super" : next.vertical < 0 ? "\\sub" : "\\nosupersub";
        group();
        // The new format becomes the state the next fragment is compared against.
        now = next;
    }

    // Writes nothing when images are omitted, when the format is not an attachment, or when it has
    // no data. Embed writes the bytes inline; otherwise a NeXTGraphic reference names a package
    // file with its size in twips.
    void writeImage(const QTextImageFormat& format) {
        if (m_images == Images::Omit || !attachments::isAttachment(format))
            return;
        const QByteArray data = attachments::data(m_document, format);
        if (data.isEmpty())
            return;
        if (m_images == Images::Embed)
            return writePicture(format, data);
        const QString name = fileNameFor(format, data);
        const QSizeF size = attachments::sizeInPoints(m_document, format);
        QByteArray& out = *m_out;
        if (m_pendingSpace)
            out += ' ';
        m_pendingSpace = false;
        out += "{{\\NeXTGraphic " + name.toLatin1() + " \\width" + QByteArray::number(twips(size.width())) +
               " \\height" + QByteArray::number(twips(size.height())) +
               " \\appleattachmentpadding0 \\appleembedtype0 \\appleaqc\n}\xAC}";
    }

    // Data that is not PNG is decoded and re-encoded as PNG, and its pixel size is taken from the
    // decoded image; data that cannot be decoded writes nothing.
    void writePicture(const QTextImageFormat& format, const QByteArray& data) {
        QByteArray png = data;
        QSize pixels = attachments::imagePixelSize(data);
        if (attachments::fileExtension(data) != "png") {
            const QImage image = QImage::fromData(data);
            if (image.isNull())
                return;
            png.clear();
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            pixels = image.size();
        }
        QSizeF shown = attachments::sizeInPoints(m_document, format);
        // With a page setup, the shown size is fitted to the width between the margins.
        if (m_page)
            shown = fitted(shown, m_page->width - 2 * m_page->margin);
        QByteArray& out = *m_out;
        if (m_pendingSpace)
            out += ' ';
        m_pendingSpace = false;
        out += "{\\pict\\pngblip\\picw" + QByteArray::number(pixels.width()) + "\\pich" +
               QByteArray::number(pixels.height()) + "\\picwgoal" + QByteArray::number(twips(shown.width())) +
               "\\pichgoal" + QByteArray::number(twips(shown.height())) + "\n";
        const QByteArray hex = png.toHex();
        // The hex text is split into lines of 128 characters, that is 64 bytes each.
        for (qsizetype at = 0; at < hex.size(); at += 128) {
            out += hex.mid(at, 128);
            out += '\n';
        }
        out += '}';
    }

    // Shrinks in proportion only when wider than maxWidth: 600×300 with a maximum of 468 becomes
    // 468×234. A zero or negative width is returned as it is, which also avoids dividing by zero.
    static QSizeF fitted(const QSizeF& size, double maxWidth) {
        if (size.width() <= maxWidth || size.width() <= 0)
            return size;
        return {maxWidth, size.height() * maxWidth / size.width()};
    }

    // The file name is keyed by the image resource name, so repeats of one image reuse one file.
    QString fileNameFor(const QTextImageFormat& format, const QByteArray& data) {
        // One file per image resource, even when the image appears more than once.
        if (const auto it = m_fileNames.constFind(format.name()); it != m_fileNames.constEnd())
            return *it;
        QString name = format.property(attachments::FileNameProperty).toString();
        // A stored name that is unsafe or already used is replaced. The first replacement is
        // "Attachment.ext", then "Attachment 1.ext", "Attachment 2.ext" and so on; the extension
        // comes from the data, or png when unknown.
        if (!isSafeAttachmentName(name) || m_usedNames.contains(name)) {
            QByteArray extension = attachments::fileExtension(data);
            if (extension.isEmpty())
                extension = "png";
            name = QStringLiteral("Attachment.%1").arg(QString::fromLatin1(extension));
            for (int n = 1; m_usedNames.contains(name); ++n)
                name = QStringLiteral("Attachment %1.%2").arg(n).arg(QString::fromLatin1(extension));
        }
        m_usedNames.insert(name);
        m_fileNames.insert(format.name(), name);
        m_files.append({name.toLatin1(), data});
        return name;
    }

    void writeText(const QString& text) {
        QByteArray& out = *m_out;
        if (m_pendingSpace && !text.isEmpty()) {
            out += ' ';
            m_pendingSpace = false;
        }
        for (QChar c : text) {
            const char16_t u = c.unicode();
            if (u == u'\\' || u == u'{' || u == u'}') {
                out += '\\';
                out += char(u);
            } else if (u == u'\t') {
                out += '\t';
            } else if (u < 0x20 || u == QChar::ObjectReplacementCharacter) {
                // control characters and stray object characters carry no text
            } else if (u < 0x80) {
                out += char(u);
            } else if (const int byte = unicodeToCp1252(u); byte >= 0) {
                static const char hex[] = "0123456789abcdef";
                out += "\\'";
                out += hex[byte >> 4];
                out += hex[byte & 15];
            } else {
                // No fallback characters: \uc0 holds for the rest of the group.
                if (!m_uc0)
                    out += "\\uc0";
                m_uc0 = true;
                out += "\\u" + QByteArray::number(int(u)) + ' ';
            }
        }
    }

    static QByteArray escapeText(const QString& text) {
        QByteArray out;
        for (QChar c : text) {
            const char16_t u = c.unicode();
            if (u < 0x80 && u >= 0x20) {
                out += char(u);
            } else if (const int byte = unicodeToCp1252(u); byte >= 0x80) {
                out += "\\'" + QByteArray::number(byte, 16);
            } else if (u >= 0x80) {
                out += "\\uc0\\u" + QByteArray::number(int(u)) + ' ';
            }
        }
        return out;
    }

    const QTextDocument& m_document;
    Images m_images;
    std::optional<PageSetup> m_page;
    // Points at the body buffer only while run is writing the body, and is null otherwise.
    QByteArray* m_out = nullptr;

    QStringList m_fonts;
    QHash<QString, int> m_fontIndex;
    QList<QColor> m_colors;
    QHash<quint64, int> m_colorIndex;
    QList<QTextList*> m_lists;
    QHash<QTextList*, int> m_listIds;

    CharOut m_state;
    CharOut m_savedState;
    bool m_uc0 = false;
    bool m_savedUc0 = false;
    // Set after a control word that still needs a space before the next literal text or image.
    bool m_pendingSpace = false;
    // The target of the open link field; empty means no field is open.
    QString m_fieldHref;

    QHash<QString, QString> m_fileNames;
    QSet<QString> m_usedNames;
    // The files that NeXTGraphic references point at, in order of first use; run moves them into
    // the result.
    QList<rtfd::PackageFile> m_files;
};

} // namespace

// Builds a fresh Writer for each call, so no state is carried over between conversions.
Written write(const QTextDocument& document, Images images, std::optional<PageSetup> page) {
    return Writer(document, images, page).run();
}

} // namespace quorvel::rtf
