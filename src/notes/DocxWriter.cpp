/*
 * Serialises a QTextDocument as a WordprocessingML (.docx) package in memory. write() first runs
 * DocumentWriter::documentXml, which walks every block into document.xml and records each text
 * list and embedded image along the way. numberingXml and images read those records, so they are
 * only complete after documentXml has run. write() then builds the relationship, content-type,
 * style and core-property parts and adds the image bytes. zipParts packs everything with libzip
 * into a memory buffer, which closedArchiveBytes reads back. Any libzip failure yields
 * std::nullopt rather than a partial archive.
 */
#include "notes/DocxWriter.h"

#include "notes/AttachmentImageHandler.h"
#include "notes/RichTextAttachments.h"
#include "notes/RtfDialect.h"

#include <QBuffer>
#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QList>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextList>
#include <QXmlStreamWriter>

#include <zip.h>

#include <cmath>
#include <memory>

namespace quorvel::docx {
namespace {

// The WordprocessingML main namespace, bound to the prefix w on the root of document.xml and
// numbering.xml; every element and attribute written through it carries that prefix.
constexpr auto kMain = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
// The namespace for r:embed on pictures, whose ids resolve in word/_rels/document.xml.rels.
constexpr auto kRelationships = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// DrawingML measures extents in English Metric Units: 914400 per inch at 72 points per inch gives
// 12700 per point.
constexpr double kEmuPerPoint = 12700;

// Rounds to the nearest whole twip, with halves going away from zero. Every WordprocessingML
// length written here passes through this function.
int twips(double points) {
    return int(std::lround(points * rtf::kTwipsPerPoint));
}

// Drops alpha and the leading '#': QColor(255, 128, 0) becomes FF8000, the form that w:color and
// w:fill take.
QString hexColour(const QColor& colour) {
    return colour.toRgb().name(QColor::HexRgb).mid(1).toUpper();
}

// One embedded picture: its path inside word/, its relationship id, and the PNG or JPEG bytes
// stored at that path.
struct Image {
    QString part; // "media/image1.png"
    QString relationship;
    QByteArray data;
};

// Holds references to the document and the properties, so both must outlive the writer. It
// accumulates m_lists and m_images while documentXml runs.
class DocumentWriter {
public:
    DocumentWriter(const QTextDocument& document, const Properties& properties)
        : m_document(document)
        , m_properties(properties) {}

    // Namespaces written before the first element are declared on the root, so the wp, a and pic
    // prefixes used by picture need no declarations deeper down. Meant to run once per writer: a
    // second call would append every image to m_images again.
    QByteArray documentXml() {
        QByteArray out;
        QXmlStreamWriter xml(&out);
        xml.writeStartDocument(QStringLiteral("1.0"), true);
        xml.writeNamespace(QLatin1String(kMain), QStringLiteral("w"));
        xml.writeNamespace(QLatin1String(kRelationships), QStringLiteral("r"));
        xml.writeNamespace(
            QStringLiteral("http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"),
            QStringLiteral("wp"));
        xml.writeNamespace(QStringLiteral("http://schemas.openxmlformats.org/drawingml/2006/main"),
                           QStringLiteral("a"));
        xml.writeNamespace(QStringLiteral("http://schemas.openxmlformats.org/drawingml/2006/picture"),
                           QStringLiteral("pic"));
        xml.writeStartElement(QLatin1String(kMain), QStringLiteral("document"));
        xml.writeStartElement(QLatin1String(kMain), QStringLiteral("body"));
        // Every block becomes a w:p, including an empty one.
        for (QTextBlock block = m_document.begin(); block.isValid(); block = block.next())
            paragraph(xml, block);
        // sectPr must be the last child of w:body, after all paragraphs.
        sectionProperties(xml);
        xml.writeEndElement();
        xml.writeEndElement();
        xml.writeEndDocument();
        return out;
    }

    // Lists are numbered in the order paragraph first met them. List i becomes abstractNum i and
    // num i + 1, because a numId of 0 means no numbering in WordprocessingML. With no lists, the
    // result is an empty w:numbering.
    QByteArray numberingXml() const {
        QByteArray out;
        QXmlStreamWriter xml(&out);
        xml.writeStartDocument(QStringLiteral("1.0"), true);
        xml.writeNamespace(QLatin1String(kMain), QStringLiteral("w"));
        xml.writeStartElement(QLatin1String(kMain), QStringLiteral("numbering"));
        for (int i = 0; i < m_lists.size(); ++i) {
            const QTextListFormat::Style style = m_lists[i]->format().style();
            // Disc, circle and square are bullet styles; every other style is numbered.
            const bool bullet = style == QTextListFormat::ListDisc || style == QTextListFormat::ListCircle ||
                                style == QTextListFormat::ListSquare;
            xml.writeStartElement(QLatin1String(kMain), QStringLiteral("abstractNum"));
            xml.writeAttribute(QLatin1String(kMain), QStringLiteral("abstractNumId"), QString::number(i));
            // WordprocessingML defines nine levels, ilvl 0 to 8. All of them are written, so any
            // level that paragraph picks resolves.
            for (int level = 0; level < 9; ++level) {
                xml.writeStartElement(QLatin1String(kMain), QStringLiteral("lvl"));
                xml.writeAttribute(QLatin1String(kMain), QStringLiteral("ilvl"), QString::number(level));
                value(xml, QStringLiteral("start"), QStringLiteral("1"));
                value(xml, QStringLiteral("numFmt"), bullet ? QStringLiteral("bullet") : numberFormat(style));
                value(xml, QStringLiteral("lvlText"),
                      bullet ? bulletText(style) : QStringLiteral("%%1.").arg(level + 1));
                value(xml, QStringLiteral("lvlJc"), QStringLiteral("left"));
                xml.writeStartElement(QLatin1String(kMain), QStringLiteral("pPr"));
                xml.writeEmptyElement(QLatin1String(kMain), QStringLiteral("ind"));
                xml.writeAttribute(QLatin1String(kMain), QStringLiteral("left"),
                                   QString::number(rtf::kListLevelIndentTwips * (level + 1)));
                xml.writeAttribute(QLatin1String(kMain), QStringLiteral("hanging"), QStringLiteral("360"));
                xml.writeEndElement();
                xml.writeEndElement();
            }
            xml.writeEndElement();
        }
        // The concrete num entries follow all abstractNum entries, in the order the numbering
        // schema requires.
        for (int i = 0; i < m_lists.size(); ++i) {
            xml.writeStartElement(QLatin1String(kMain), QStringLiteral("num"));
            xml.writeAttribute(QLatin1String(kMain), QStringLiteral("numId"), QString::number(i + 1));
            value(xml, QStringLiteral("abstractNumId"), QString::number(i));
            xml.writeEndElement();
        }
        xml.writeEndElement();
        xml.writeEndDocument();
        return out;
    }

    // Complete only after documentXml has run.
    const QList<Image>& images() const { return m_images; }

private:
    // writeAttribute attaches to the element just started, so nothing may be written between the
    // two calls.
    static void value(QXmlStreamWriter& xml, const QString& element, const QString& value) {
        xml.writeEmptyElement(QLatin1String(kMain), element);
        xml.writeAttribute(QLatin1String(kMain), QStringLiteral("val"), value);
    }

    // ListDecimal and any style not listed here fall through to decimal.
    static QString numberFormat(QTextListFormat::Style style) {
        switch (style) {
        case QTextListFormat::ListLowerAlpha:
            return QStringLiteral("lowerLetter");
        case QTextListFormat::ListUpperAlpha:
            return QStringLiteral("upperLetter");
        case QTextListFormat::ListLowerRoman:
            return QStringLiteral("lowerRoman");
        case QTextListFormat::ListUpperRoman:
            return QStringLiteral("upperRoman");
        default:
            return QStringLiteral("decimal");
        }
    }

    // Circle and square each get their own marker character; disc and any other style get the
    // default one.
    static QString bulletText(QTextListFormat::Style style) {
        switch (style) {
        case QTextListFormat::ListCircle:
            return QString(QChar(0x25E6));
        case QTextListFormat::ListSquare:
            return QString(QChar(0x25AA));
        default:
            return QString(QChar(0x2022));
        }
    }

    // The pPr children are written in the order the schema's pPr sequence lists them: pStyle,
    // numPr, spacing, ind, jc.
    void paragraph(QXmlStreamWriter& xml, const QTextBlock& block) {
        const QTextBlockFormat format = block.blockFormat();
        xml.writeStartElement(QLatin1String(kMain), QStringLiteral("p"));
        xml.writeStartElement(QLatin1String(kMain), QStringLiteral("pPr"));
        // Heading levels 1 to 6 map to the style ids Heading1 to Heading6; level 0 is an ordinary
        // paragraph.
        if (format.headingLevel() >= 1 && format.headingLevel() <= 6)
            value(xml, QStringLiteral("pStyle"), QStringLiteral("Heading%1").arg(format.headingLevel()));
        if (QTextList* list = block.textList()) {
            // A list is registered at its first paragraph, so all of its items share one numId,
            // wherever they appear.
            qsizetype index = m_lists.indexOf(list);
            if (index < 0) {
                index = m_lists.size();
                m_lists.append(list);
            }
            xml.writeStartElement(QLatin1String(kMain), QStringLiteral("numPr"));
            value(xml, QStringLiteral("ilvl"),
                  QString::number(std::clamp(list->format().indent(), 1, 9) - 1));
            value(xml, QStringLiteral("numId"), QString::number(index + 1));
            xml.writeEndElement();
        }
        // Written for every paragraph, as 0 when the margins are unset.
        xml.writeEmptyElement(QLatin1String(kMain), QStringLiteral("spacing"));
        xml.writeAttribute(QLatin1String(kMain), QStringLiteral("before"),
                           QString::number(twips(format.topMargin())));
        xml.writeAttribute(QLatin1String(kMain), QStringLiteral("after"),
                           QString::number(twips(format.bottomMargin())));
        // List paragraphs skip w:ind, because their indentation comes from the numbering level and
        // a paragraph ind would override it.
        if (!block.textList() && (format.leftMargin() > 0 || format.indent() > 0 ||
                                  format.textIndent() != 0 || format.rightMargin() > 0)) {
            xml.writeEmptyElement(QLatin1String(kMain), QStringLiteral("ind"));
            // The left indent adds the block's indent steps in units of the document's
            // indentWidth. For example, a 10 pt margin with indent 2 and an indentWidth of 40 pt
            // gives 90 pt.
            xml.writeAttribute(
                QLatin1String(kMain), QStringLiteral("left"),
                QString::number(twips(format.leftMargin() + format.indent() * m_document.indentWidth())));
            xml.writeAttribute(QLatin1String(kMain), QStringLiteral("right"),
                               QString::number(twips(format.rightMargin())));
            // A positive text indent indents the first line. A negative one becomes a hanging
            // indent of the same size, since both firstLine and hanging take non-negative amounts.
            if (format.textIndent() > 0)
                xml.writeAttribute(QLatin1String(kMain), QStringLiteral("firstLine"),
                                   QString::number(twips(format.textIndent())));
            else if (format.textIndent() < 0)
                xml.writeAttribute(QLatin1String(kMain), QStringLiteral("hanging"),
                                   QString::number(twips(-format.textIndent())));
        }
        // Alignment is written only when the block sets one, so other paragraphs follow the style.
        if (format.hasProperty(QTextFormat::BlockAlignment)) {
            const Qt::Alignment alignment = format.alignment() & Qt::AlignHorizontal_Mask;
            // When several bits are set, centre wins over right and right over justify. "both" is
            // WordprocessingML's justified setting. Anything without the centre, right or justify
            // bits ends up as left.
            value(xml, QStringLiteral("jc"),
                  alignment & Qt::AlignHCenter   ? QStringLiteral("center")
                  : alignment & Qt::AlignRight   ? QStringLiteral("right")
                  : alignment & Qt::AlignJustify ? QStringLiteral("both")
                                                 : QStringLiteral("left"));
        }
        xml.writeEndElement(); // pPr
        // Each fragment is a stretch of characters that share one char format.
        for (auto it = block.begin(); !it.atEnd(); ++it)
            fragment(xml, it.fragment());
        xml.writeEndElement(); // p
    }

    // Plain characters are buffered in pending and written as one w:r per stretch. Tabs, line
    // separators and pictures interrupt the stretch with a run of their own, all with the
    // fragment's formatting.
    void fragment(QXmlStreamWriter& xml, const QTextFragment& fragment) {
        const QTextCharFormat format = fragment.charFormat();
        QString pending;
        auto flush = [&] {
            if (pending.isEmpty())
                return;
            xml.writeStartElement(QLatin1String(kMain), QStringLiteral("r"));
            runProperties(xml, format);
            xml.writeStartElement(QLatin1String(kMain), QStringLiteral("t"));
            // Without xml:space="preserve", readers may strip the leading and trailing spaces of
            // the run's text.
            xml.writeAttribute(QStringLiteral("xml:space"), QStringLiteral("preserve"));
            xml.writeCharacters(pending);
            xml.writeEndElement();
            xml.writeEndElement();
            pending.clear();
        };
        auto single = [&](const QString& element) {
            flush();
            xml.writeStartElement(QLatin1String(kMain), QStringLiteral("r"));
            runProperties(xml, format);
            xml.writeEmptyElement(QLatin1String(kMain), element);
            xml.writeEndElement();
        };
        for (QChar c : fragment.text()) {
            // Object replacement characters that are not attachments are dropped without any
            // output.
            if (c == QChar::ObjectReplacementCharacter) {
                flush();
                if (attachments::isAttachment(format))
                    picture(xml, format.toImageFormat());
            } else if (c == u'\t') {
                single(QStringLiteral("tab"));
            } else if (c == QChar::LineSeparator) {
                single(QStringLiteral("br"));
            } else if (c.unicode() >= 0x20 || c.isSurrogate()) {
                pending.append(c);
            }
        }
        // Writes out the text left after the last tab, break or picture.
        flush();
    }

    static void runProperties(QXmlStreamWriter& xml, const QTextCharFormat& format) {
        xml.writeStartElement(QLatin1String(kMain), QStringLiteral("rPr"));
        const QStringList families = format.fontFamilies().toStringList();
        // Only the first family is used, for ASCII, high-ANSI and complex-script text alike.
        if (!families.isEmpty() && !families.first().isEmpty()) {
            xml.writeEmptyElement(QLatin1String(kMain), QStringLiteral("rFonts"));
            xml.writeAttribute(QLatin1String(kMain), QStringLiteral("ascii"), families.first());
            xml.writeAttribute(QLatin1String(kMain), QStringLiteral("hAnsi"), families.first());
            xml.writeAttribute(QLatin1String(kMain), QStringLiteral("cs"), families.first());
        }
        // Weights, slants and sizes also for complex scripts: word processors format Arabic or
        // Hebrew text by those.
        if (format.fontWeight() >= QFont::DemiBold) {
            // Anything from DemiBold upward counts as bold, because w:b is only on or off.
            xml.writeEmptyElement(QLatin1String(kMain), QStringLiteral("b"));
            xml.writeEmptyElement(QLatin1String(kMain), QStringLiteral("bCs"));
        }
        if (format.fontItalic()) {
            xml.writeEmptyElement(QLatin1String(kMain), QStringLiteral("i"));
            xml.writeEmptyElement(QLatin1String(kMain), QStringLiteral("iCs"));
        }
        if (format.fontStrikeOut())
            xml.writeEmptyElement(QLatin1String(kMain), QStringLiteral("strike"));
        // A colour is written only for an explicit foreground brush; otherwise the run keeps the
        // reader's automatic colour.
        if (format.foreground().style() != Qt::NoBrush)
            value(xml, QStringLiteral("color"), hexColour(format.foreground().color()));
        // Sizes are in half-points: 11 pt becomes 22, and 10.25 pt rounds to 21. An unset or
        // non-positive size uses rtf::kDefaultPointSize, so every run carries a size.
        double size = rtf::kDefaultPointSize;
        if (format.hasProperty(QTextFormat::FontPointSize) && format.fontPointSize() > 0)
            size = format.fontPointSize();
        value(xml, QStringLiteral("sz"), QString::number(std::lround(size * 2)));
        value(xml, QStringLiteral("szCs"), QString::number(std::lround(size * 2)));
        // A background becomes clear shading filled with the colour, which allows any colour
        // rather than a fixed highlight palette.
        if (format.background().style() != Qt::NoBrush) {
            xml.writeEmptyElement(QLatin1String(kMain), QStringLiteral("shd"));
            xml.writeAttribute(QLatin1String(kMain), QStringLiteral("val"), QStringLiteral("clear"));
            xml.writeAttribute(QLatin1String(kMain), QStringLiteral("color"), QStringLiteral("auto"));
            xml.writeAttribute(QLatin1String(kMain), QStringLiteral("fill"),
                               hexColour(format.background().color()));
        }
        if (format.fontUnderline())
            value(xml, QStringLiteral("u"), QStringLiteral("single"));
        if (format.verticalAlignment() == QTextCharFormat::AlignSuperScript)
            value(xml, QStringLiteral("vertAlign"), QStringLiteral("superscript"));
        else if (format.verticalAlignment() == QTextCharFormat::AlignSubScript)
            value(xml, QStringLiteral("vertAlign"), QStringLiteral("subscript"));
        xml.writeEndElement();
    }

    // Writes one inline picture run. It returns without output when the bytes cannot be decoded or
    // the fitted size is empty. Both checks come before the image is registered, so image numbers
    // stay consecutive.
    void picture(QXmlStreamWriter& xml, const QTextImageFormat& format) {
        QByteArray data = attachments::data(m_document, format);
        QByteArray type = attachments::fileExtension(data);
        // Only PNG and JPEG have content types in [Content_Types].xml, so any other format is
        // re-encoded as PNG.
        if (type != "png" && type != "jpeg") {
            const QImage image = QImage::fromData(data);
            if (image.isNull())
                return;
            data.clear();
            QBuffer buffer(&data);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            type = "png";
        }
        const Page& page = m_properties.page;
        // Pictures are fitted to the text width by the same rule used on screen. On a 612 pt page
        // with 72 pt margins, a 1000 × 500 pt image becomes 468 × 234 pt.
        const QSizeF shown = AttachmentImageHandler::fittedSize(attachments::sizeInPoints(m_document, format),
                                                                page.width - 2 * page.margin);
        if (shown.isEmpty())
            return;
        // Numbering is 1-based: the first picture is media/image1.png (or .jpeg), with
        // relationship rIdImage1 and drawing id 1.
        const int number = int(m_images.size()) + 1;
        const Image image{QStringLiteral("media/image%1.%2").arg(number).arg(QString::fromLatin1(type)),
                          QStringLiteral("rIdImage%1").arg(number), data};
        m_images.append(image);
        // For example, a width of 468 pt becomes 468 × 12700 = 5943600 EMU.
        const QString cx = QString::number(qRound64(shown.width() * kEmuPerPoint));
        const QString cy = QString::number(qRound64(shown.height() * kEmuPerPoint));
        const QString wp =
            QStringLiteral("http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing");
        const QString a = QStringLiteral("http://schemas.openxmlformats.org/drawingml/2006/main");
        const QString pic = QStringLiteral("http://schemas.openxmlformats.org/drawingml/2006/picture");
        xml.writeStartElement(QLatin1String(kMain), QStringLiteral("r"));
        xml.writeStartElement(QLatin1String(kMain), QStringLiteral("drawing"));
        // An inline drawing sits in the line like a character instead of floating.
        xml.writeStartElement(wp, QStringLiteral("inline"));
        xml.writeEmptyElement(wp, QStringLiteral("extent"));
        xml.writeAttribute(QStringLiteral("cx"), cx);
        xml.writeAttribute(QStringLiteral("cy"), cy);
        // docPr and cNvPr both use the picture number as id, which makes ids unique across the
        // document.
        xml.writeEmptyElement(wp, QStringLiteral("docPr"));
        xml.writeAttribute(QStringLiteral("id"), QString::number(number));
        xml.writeAttribute(QStringLiteral("name"), QStringLiteral("Picture %1").arg(number));
        xml.writeStartElement(a, QStringLiteral("graphic"));
        xml.writeStartElement(a, QStringLiteral("graphicData"));
        xml.writeAttribute(QStringLiteral("uri"), pic);
        xml.writeStartElement(pic, QStringLiteral("pic"));
        xml.writeStartElement(pic, QStringLiteral("nvPicPr"));
        xml.writeEmptyElement(pic, QStringLiteral("cNvPr"));
        xml.writeAttribute(QStringLiteral("id"), QString::number(number));
        xml.writeAttribute(QStringLiteral("name"), image.part.section(u'/', -1));
        xml.writeEmptyElement(pic, QStringLiteral("cNvPicPr"));
        xml.writeEndElement();
        xml.writeStartElement(pic, QStringLiteral("blipFill"));
        xml.writeEmptyElement(a, QStringLiteral("blip"));
        // This id must match the relationship that write() adds to document.xml.rels for this
        // image.
        xml.writeAttribute(QLatin1String(kRelationships), QStringLiteral("embed"), image.relationship);
        // stretch with fillRect scales the bitmap to the extent, whatever its pixel size.
        xml.writeStartElement(a, QStringLiteral("stretch"));
        xml.writeEmptyElement(a, QStringLiteral("fillRect"));
        xml.writeEndElement();
        xml.writeEndElement();
        xml.writeStartElement(pic, QStringLiteral("spPr"));
        xml.writeStartElement(a, QStringLiteral("xfrm"));
        xml.writeEmptyElement(a, QStringLiteral("off"));
        xml.writeAttribute(QStringLiteral("x"), QStringLiteral("0"));
        xml.writeAttribute(QStringLiteral("y"), QStringLiteral("0"));
        // The shape extent repeats the inline extent, so readers that use either one get the same
        // size.
        xml.writeEmptyElement(a, QStringLiteral("ext"));
        xml.writeAttribute(QStringLiteral("cx"), cx);
        xml.writeAttribute(QStringLiteral("cy"), cy);
        xml.writeEndElement();
        xml.writeStartElement(a, QStringLiteral("prstGeom"));
        xml.writeAttribute(QStringLiteral("prst"), QStringLiteral("rect"));
        xml.writeEmptyElement(a, QStringLiteral("avLst"));
        xml.writeEndElement();
        xml.writeEndElement(); // spPr
        xml.writeEndElement(); // pic
        xml.writeEndElement(); // graphicData
        xml.writeEndElement(); // graphic
        xml.writeEndElement(); // inline
        xml.writeEndElement(); // drawing
        xml.writeEndElement(); // r
    }

    // Page size and margins come from Properties in points. Header and footer sit at half the
    // margin, for example 36 pt for a 72 pt margin.
    void sectionProperties(QXmlStreamWriter& xml) const {
        const Page& page = m_properties.page;
        xml.writeStartElement(QLatin1String(kMain), QStringLiteral("sectPr"));
        xml.writeEmptyElement(QLatin1String(kMain), QStringLiteral("pgSz"));
        xml.writeAttribute(QLatin1String(kMain), QStringLiteral("w"), QString::number(twips(page.width)));
        xml.writeAttribute(QLatin1String(kMain), QStringLiteral("h"), QString::number(twips(page.height)));
        xml.writeEmptyElement(QLatin1String(kMain), QStringLiteral("pgMar"));
        for (const char* side : {"top", "right", "bottom", "left"})
            xml.writeAttribute(QLatin1String(kMain), QLatin1String(side),
                               QString::number(twips(page.margin)));
        for (const char* side : {"header", "footer"})
            xml.writeAttribute(QLatin1String(kMain), QLatin1String(side),
                               QString::number(twips(page.margin / 2)));
        xml.writeAttribute(QLatin1String(kMain), QStringLiteral("gutter"), QStringLiteral("0"));
        xml.writeEndElement();
    }

    const QTextDocument& m_document;
    const Properties& m_properties;
    // Lists in order of first use; position i gives numId i + 1.
    QList<QTextList*> m_lists;
    // Images in document order; position i is picture number i + 1.
    QList<Image> m_images;
};

// The w:sz values are half-points: 24 gives 12 pt body text, 40 gives a 20 pt Heading1 and 30 a 15
// pt Heading2. keepNext keeps a heading on the same page as the paragraph after it, and outlineLvl
// places it in the reader's outline.
QByteArray stylesXml() {
    // Normal text in the notes' default family and size (else word processors fall back to a serif
    // face); headings bold, the way the exported headings look.
    const QByteArray family = rtf::kDefaultFamily.toUtf8();
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
           "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"" +
           family + "\" w:hAnsi=\"" + family + "\" w:cs=\"" + family +
           "\"/><w:sz w:val=\"24\"/><w:szCs w:val=\"24\"/></w:rPr></w:rPrDefault></w:docDefaults>" +
           QByteArrayLiteral(
               "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name "
               "w:val=\"Normal\"/></w:style>"
               "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
               "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:pPr><w:keepNext/><w:outlineLvl "
               "w:val=\"0\"/>"
               "</w:pPr><w:rPr><w:b/><w:bCs/><w:sz w:val=\"40\"/><w:szCs w:val=\"40\"/></w:rPr></w:style>"
               "<w:style w:type=\"paragraph\" w:styleId=\"Heading2\"><w:name w:val=\"heading 2\"/>"
               "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:pPr><w:keepNext/><w:outlineLvl "
               "w:val=\"1\"/>"
               "</w:pPr><w:rPr><w:b/><w:bCs/><w:sz w:val=\"30\"/><w:szCs w:val=\"30\"/></w:rPr></w:style>"
               "</w:styles>");
}

// Each target string packs the type URI and the target path, split at the first space. Everything
// after that space is the target, including any further spaces.
QByteArray relationshipsXml(const QList<std::pair<QString, QString>>& targets) {
    QByteArray out;
    QXmlStreamWriter xml(&out);
    xml.writeStartDocument(QStringLiteral("1.0"), true);
    xml.writeStartElement(QStringLiteral("Relationships"));
    xml.writeDefaultNamespace(QStringLiteral("http://schemas.openxmlformats.org/package/2006/relationships"));
    for (const auto& [id, typeAndTarget] : targets) {
        xml.writeEmptyElement(QStringLiteral("Relationship"));
        xml.writeAttribute(QStringLiteral("Id"), id);
        xml.writeAttribute(QStringLiteral("Type"), typeAndTarget.section(u' ', 0, 0));
        xml.writeAttribute(QStringLiteral("Target"), typeAndTarget.section(u' ', 1));
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    return out;
}

// Core properties: the title from Properties, a fixed creator, and the creation time in UTC as ISO
// 8601, the W3CDTF form that the xsi:type attribute declares.
QByteArray coreXml(const Properties& properties) {
    QByteArray out;
    QXmlStreamWriter xml(&out);
    const QString cp =
        QStringLiteral("http://schemas.openxmlformats.org/package/2006/metadata/core-properties");
    const QString dc = QStringLiteral("http://purl.org/dc/elements/1.1/");
    const QString dcterms = QStringLiteral("http://purl.org/dc/terms/");
    const QString xsi = QStringLiteral("http://www.w3.org/2001/XMLSchema-instance");
    xml.writeStartDocument(QStringLiteral("1.0"), true);
    xml.writeNamespace(cp, QStringLiteral("cp"));
    xml.writeNamespace(dc, QStringLiteral("dc"));
    xml.writeNamespace(dcterms, QStringLiteral("dcterms"));
    xml.writeNamespace(xsi, QStringLiteral("xsi"));
    xml.writeStartElement(cp, QStringLiteral("coreProperties"));
    xml.writeTextElement(dc, QStringLiteral("title"), properties.title);
    xml.writeTextElement(dc, QStringLiteral("creator"), QStringLiteral("Quorvel"));
    xml.writeStartElement(dcterms, QStringLiteral("created"));
    xml.writeAttribute(xsi, QStringLiteral("type"), QStringLiteral("dcterms:W3CDTF"));
    xml.writeCharacters(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndDocument();
    return out;
}

// Packs the parts into a ZIP archive in memory.
std::optional<QByteArray> zipParts(const QList<std::pair<QString, QByteArray>>& parts) {
    zip_error_t error;
    zip_error_init(&error);
    // An empty, growable memory buffer, which the archive writes into on zip_close.
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer)
        return std::nullopt;
    // The archive takes one reference to the buffer and zip_close drops it. The extra reference
    // keeps the buffer alive so it can be read back, and owner releases that reference on every
    // return path.
    zip_source_keep(buffer);
    const std::unique_ptr<zip_source_t, decltype(&zip_source_free)> owner(buffer, &zip_source_free);
    // ZIP_TRUNCATE starts an empty archive in the buffer.
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    zip_error_fini(&error);
    if (!archive)
        return std::nullopt;
    for (const auto& [name, data] : parts) {
        // The archive reads the bytes when it is closed; `parts` outlives that.
        zip_source_t* source = zip_source_buffer(archive, data.constData(), zip_uint64_t(data.size()), 0);
        // On failure the archive does not own source, so source is freed here, and zip_discard
        // drops the archive without writing it.
        if (!source || zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return std::nullopt;
        }
    }
    // zip_close writes every entry. If it fails, the archive stays open and has to be discarded.
    if (zip_close(archive) < 0) {
        zip_discard(archive);
        return std::nullopt;
    }
    return closedArchiveBytes(buffer);
}

} // namespace

// Reads an archive written into a buffer source back out, 64 KiB at a time. The source is closed
// before the result is judged, and a read error yields std::nullopt instead of truncated bytes.
std::optional<QByteArray> closedArchiveBytes(zip_source* source) {
    if (zip_source_open(source) < 0)
        return std::nullopt;
    QByteArray bytes;
    char chunk[65536];
    zip_int64_t read = 0;
    while ((read = zip_source_read(source, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, qsizetype(read));
    zip_source_close(source);
    if (read < 0)
        return std::nullopt;
    return bytes;
}

// The body is produced first, because images() and numberingXml only hold what documentXml
// collected while writing it.
std::optional<QByteArray> write(const QTextDocument& document, const Properties& properties) {
    DocumentWriter writer(document, properties);
    const QByteArray body = writer.documentXml();
    const QString officeDocument =
        QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/");
    QList<std::pair<QString, QString>> documentRelationships = {
        {QStringLiteral("rIdStyles"), officeDocument + QStringLiteral("styles styles.xml")},
        {QStringLiteral("rIdNumbering"), officeDocument + QStringLiteral("numbering numbering.xml")},
    };
    // Each image gets a relationship whose target is relative to word/, matching the part path
    // added below.
    for (const Image& image : writer.images())
        documentRelationships.append(
            {image.relationship, officeDocument + QStringLiteral("image ") + image.part});

    // Parts are typed by extension for .rels, .xml, .png and .jpeg, with overrides for the four
    // main parts. picture only ever stores png or jpeg, so every image fits a default here.
    const QByteArray contentTypes = QByteArrayLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Default Extension=\"png\" ContentType=\"image/png\"/>"
        "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>"
        "<Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
        "<Override PartName=\"/word/styles.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
        "<Override PartName=\"/word/numbering.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/>"
        "<Override PartName=\"/docProps/core.xml\" "
        "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
        "</Types>");
    // [Content_Types].xml is listed first. The package-level relationships point to the main
    // document and the core properties. numbering.xml is always included, holding an empty
    // w:numbering when there are no lists.
    QList<std::pair<QString, QByteArray>> parts = {
        {QStringLiteral("[Content_Types].xml"), contentTypes},
        {QStringLiteral("_rels/.rels"),
         relationshipsXml(
             {{QStringLiteral("rIdDocument"),
               officeDocument + QStringLiteral("officeDocument word/document.xml")},
              {QStringLiteral("rIdCore"),
               QStringLiteral("http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
                              "core-properties docProps/core.xml")}})},
        {QStringLiteral("docProps/core.xml"), coreXml(properties)},
        {QStringLiteral("word/document.xml"), body},
        {QStringLiteral("word/styles.xml"), stylesXml()},
        {QStringLiteral("word/numbering.xml"), writer.numberingXml()},
        {QStringLiteral("word/_rels/document.xml.rels"), relationshipsXml(documentRelationships)},
    };
    // Image bytes go under word/, so the relative targets media/imageN.ext resolve from
    // word/document.xml.
    for (const Image& image : writer.images())
        parts.append({QStringLiteral("word/") + image.part, image.data});
    return zipParts(parts);
}

} // namespace quorvel::docx
