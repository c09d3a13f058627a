/*
 * Turns an export document into the bytes of each file format and writes them to disk. PDF is
 * painted page by page from a copy laid out for the page. RTF and DOC share one RTF writer, and
 * DOCX goes through the DocxWriter. ODT is Qt's ODF output with content.xml patched inside a
 * rebuilt ZIP. Plain text and Markdown are built from the blocks, Markdown with its images written
 * beside it as separate files. Subtitles (SRT, VTT) come from transcript cues, never from the
 * document. writeDocument picks the encoder and writeData writes each file atomically; writeExport
 * and writeSubtitles run this work on a worker thread.
 */
#include "notes/ExportService.h"

#include "base/Async.h"
#include "base/TextHelpers.h"
#include "notes/AttachmentImageHandler.h"
#include "notes/DocxWriter.h"
#include "notes/RichTextAttachments.h"
#include "notes/RtfDialect.h"
#include "notes/RtfWriter.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentWriter>
#include <QTextLayout>
#include <QTextList>
#include <QThread>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <zip.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace quorvel {

// Every format, in the order callers receive them.
QList<ExportFormat> allExportFormats() {
    return {ExportFormat::pdf,      ExportFormat::doc, ExportFormat::txt,
            ExportFormat::rtf,      ExportFormat::odt, ExportFormat::docx,
            ExportFormat::markdown, ExportFormat::srt, ExportFormat::vtt};
}

bool isSubtitleFormat(ExportFormat format) {
    return format == ExportFormat::srt || format == ExportFormat::vtt;
}

// Display names: Markdown is spelled out, and the others are uppercase abbreviations.
QString rawValue(ExportFormat format) {
    switch (format) {
    case ExportFormat::pdf:
        return QStringLiteral("PDF");
    case ExportFormat::doc:
        return QStringLiteral("DOC");
    case ExportFormat::txt:
        return QStringLiteral("TXT");
    case ExportFormat::rtf:
        return QStringLiteral("RTF");
    case ExportFormat::odt:
        return QStringLiteral("ODT");
    case ExportFormat::docx:
        return QStringLiteral("DOCX");
    case ExportFormat::markdown:
        return QStringLiteral("Markdown");
    case ExportFormat::srt:
        return QStringLiteral("SRT");
    case ExportFormat::vtt:
        return QStringLiteral("VTT");
    }
    return {};
}

// Extension without the dot; Markdown uses "md".
QString fileExtension(ExportFormat format) {
    switch (format) {
    case ExportFormat::pdf:
        return QStringLiteral("pdf");
    case ExportFormat::doc:
        return QStringLiteral("doc");
    case ExportFormat::txt:
        return QStringLiteral("txt");
    case ExportFormat::rtf:
        return QStringLiteral("rtf");
    case ExportFormat::odt:
        return QStringLiteral("odt");
    case ExportFormat::docx:
        return QStringLiteral("docx");
    case ExportFormat::markdown:
        return QStringLiteral("md");
    case ExportFormat::srt:
        return QStringLiteral("srt");
    case ExportFormat::vtt:
        return QStringLiteral("vtt");
    }
    return {};
}

// Replaces each forbidden character with an underscore, one for one, so the length is kept.
// Example: "a/b: c" becomes "a_b_ c". Only an empty title becomes "Untitled"; a title of spaces is
// returned as it is.
QString sanitizedFileName(const QString& title) {
    static const QString forbidden = QStringLiteral(":/\\?%*|\"<>");
    QString name = title;
    for (QChar& c : name)
        if (forbidden.contains(c))
            c = u'_';
    return name.isEmpty() ? QStringLiteral("Untitled") : name;
}

// The US customary measurement system always means Letter. Other locales are looked up by
// territory, and all remaining ones get A4.
PaperSize defaultPaperSize(const QLocale& locale) {
    if (locale.measurementSystem() == QLocale::ImperialUSSystem)
        return PaperSize::usLetter;
    // Metric countries that still print on Letter.
    static const QList<QLocale::Territory> letterCountries = {
        QLocale::UnitedStates, QLocale::Canada,    QLocale::Mexico, QLocale::Chile,       QLocale::Colombia,
        QLocale::CostaRica,    QLocale::Guatemala, QLocale::Panama, QLocale::Philippines, QLocale::PuertoRico,
        QLocale::ElSalvador,   QLocale::Venezuela, QLocale::Belize, QLocale::Nicaragua};
    return letterCountries.contains(locale.territory()) ? PaperSize::usLetter : PaperSize::a4;
}

// Any value other than a4 maps to Letter.
QPageSize pageSizeOf(PaperSize size) {
    return QPageSize(size == PaperSize::a4 ? QPageSize::A4 : QPageSize::Letter);
}

// Fixed English texts, not looked up like the section names.
QString ExportService::description(ExportError error) {
    switch (error) {
    case ExportError::encodingFailed:
        return QStringLiteral("Failed to encode the content");
    case ExportError::pdfGenerationFailed:
        return QStringLiteral("Failed to generate PDF");
    case ExportError::fileWriteFailed:
        return QStringLiteral("Failed to write file");
    }
    return {};
}

// One function-local instance, created on first use.
ExportService& ExportService::shared() {
    static ExportService service;
    return service;
}

// Tries, in order, non-empty editor text, the stored rich body, then the plain content wrapped as
// rich text. Returns nullopt only when all three are empty. The editor case writes into the note
// before returning.
std::optional<RichText> ExportService::textForExport(Session& note,
                                                     const std::optional<RichText>& editorText) {
    if (editorText && !editorText->isEmpty()) {
        note.setRichContent(*editorText);
        note.setContent(editorText->toPlainText());
        return editorText;
    }
    if (!note.richContent().isEmpty())
        return note.richContent();
    if (note.content().isEmpty())
        return std::nullopt;
    return RichText::fromPlainText(note.content());
}

namespace {

// Qt's line breaker counts an inline object that does not fit at the end of a line into that
// line's height before it moves the object to the next line, so the text before a wrapped image
// stands in an empty band as tall as the image. A line break in front of each image that starts
// a line leaves the line before it its own height; nothing else moves, since the line broke there
// anyway.
void breakBeforeWrappedImages(QTextDocument& document) {
    // Inserting a break changes the layout further down and can move other images to the start of
    // a line, so the scan repeats until a pass finds nothing, with at most 16 passes.
    for (int pass = 0; pass < 16; ++pass) {
        document.documentLayout()->documentSize(); // lays out everything
        QList<int> positions;
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
            const QTextLayout* layout = block.layout();
            const QString text = block.text();
            // Starts at the second line, because a block's first line has no line before it to
            // shrink.
            for (int i = 1; layout && i < layout->lineCount(); ++i) {
                const int start = layout->lineAt(i).textStart();
                // An image right after an existing separator already starts its line. Breaking
                // again would add an empty line and keep the loop from settling.
                if (start > 0 && start < text.size() && text.at(start) == QChar::ObjectReplacementCharacter &&
                    text.at(start - 1) != QChar::LineSeparator)
                    positions.append(block.position() + start);
            }
        }
        if (positions.isEmpty())
            return;
        QTextCursor cursor(&document);
        cursor.beginEditBlock();
        // Inserted from the back, so the positions still to come stay valid after each
        // one-character insertion.
        for (auto it = positions.crbegin(); it != positions.crend(); ++it) {
            cursor.setPosition(*it);
            // In the format of the text before it, not the image's.
            cursor.insertText(QString(QChar::LineSeparator), cursor.charFormat());
        }
        cursor.endEditBlock();
    }
}

} // namespace

// Lays a clone out as one column as wide as the page's text and paints it in slices, one content
// height per page, shifted up by the page's offset. The fill starts at minus the margin because
// the painter's origin is the top-left of the margin box. Returns nullopt when the painter cannot
// begin or end on the writer.
std::optional<QByteArray> ExportService::renderPDF(const QTextDocument& source,
                                                   const ExportOptions& options) {
    using pdfPage::kMargin;
    // Example: Letter is 612 by 792 points, so the text box is 612 − 2·kMargin wide and 792 −
    // 2·kMargin high.
    const QSizeF paper = pageSizeOf(options.paper).size(QPageSize::Point);
    const double contentWidth = paper.width() - 2 * kMargin;
    const double contentHeight = paper.height() - 2 * kMargin;
    // Laid out on a copy: the page size, paint device and image handling are the PDF's own.
    const std::unique_ptr<QTextDocument> document(source.clone());
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setCreator(QStringLiteral("Quorvel"));
        writer.setTitle(options.title);
        writer.setPageSize(pageSizeOf(options.paper));
        writer.setPageMargins(QMarginsF(kMargin, kMargin, kMargin, kMargin), QPageLayout::Point);
        // One device unit per point, so image sizes, margins and font sizes share one unit.
        writer.setResolution(72);

        // The image handler goes in before anything is laid out: lines measured with Qt's own
        // handler (pixels scaled by the device's resolution) keep those widths and heights, and
        // the images drawn at their real size then cover the text beside them.
        AttachmentImageHandler::install(*document, contentWidth, AttachmentImageHandler::Drawing::FullImage);
        document->documentLayout()->setPaintDevice(&writer);
        document->setDocumentMargin(0);
        // Text without a size of its own is printed at the size the other formats give it, not at
        // the interface's font size.
        QFont font = document->defaultFont();
        font.setPointSizeF(rtf::kDefaultPointSize);
        document->setDefaultFont(font);
        document->setPageSize(QSizeF(contentWidth, contentHeight));
        // Marks everything dirty so the layout is redone with the new device, margin, font and
        // page size before anything is measured.
        document->markContentsDirty(0, document->characterCount());
        breakBeforeWrappedImages(*document);

        QPainter painter;
        if (!painter.begin(&writer))
            return std::nullopt;
        // An empty document still gives one white page.
        const int pages = std::max(1, document->pageCount());
        for (int page = 0; page < pages; ++page) {
            if (page > 0)
                writer.newPage();
            painter.fillRect(QRectF(-kMargin, -kMargin, paper.width(), paper.height()), Qt::white);
            painter.save();
            // Page n shows the band of the document that starts at n times contentHeight. The clip
            // keeps a line that straddles the band's edge from drawing outside this page.
            const QRectF view(0, page * contentHeight, contentWidth, contentHeight);
            painter.translate(0, -view.top());
            painter.setClipRect(view);
            QAbstractTextDocumentLayout::PaintContext context;
            context.clip = view;
            // Text without a colour of its own prints black, whatever the interface palette.
            context.palette.setColor(QPalette::Text, Qt::black);
            document->documentLayout()->draw(&painter, context);
            painter.restore();
        }
        if (!painter.end())
            return std::nullopt;
    }
    return bytes;
}

namespace {

// The same paper and margin as the PDF, so the page formats lay out alike.
rtf::PageSetup rtfPage(const ExportOptions& options) {
    const QSizeF paper = pageSizeOf(options.paper).size(QPageSize::Point);
    return rtf::PageSetup{paper.width(), paper.height(), pdfPage::kMargin};
}

} // namespace

QByteArray ExportService::rtfData(const QTextDocument& document, const ExportOptions& options) {
    return rtf::write(document, rtf::Images::Embed, rtfPage(options)).rtf;
}

// DOC gets the RTF writer's bytes unchanged; only the extension differs.
QByteArray ExportService::docData(const QTextDocument& document, const ExportOptions& options) {
    return rtfData(document, options);
}

// Paper and margin come from the same sources as the PDF and RTF ones.
std::optional<QByteArray> ExportService::docxData(const QTextDocument& document,
                                                  const ExportOptions& options) {
    const QSizeF paper = pageSizeOf(options.paper).size(QPageSize::Point);
    return docx::write(document,
                       docx::Properties{options.title, {paper.width(), paper.height(), pdfPage::kMargin}});
}

namespace {

// Copies a ZIP archive held in memory into a new one, entry by entry in their order, with one
// entry changed; "mimetype" stays uncompressed, as an OpenDocument package needs it. A fresh
// archive, because rewriting the existing in-memory one in place ended in a double free with
// Debian 12's libzip.
std::optional<QByteArray> withZipEntry(const QByteArray& archiveBytes, const char* name,
                                       const std::function<QByteArray(QByteArray)>& change) {
    using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* input =
        zip_source_buffer_create(archiveBytes.constData(), zip_uint64_t(archiveBytes.size()), 0, &error);
    // If opening fails, the input buffer source still belongs to this function and is freed here.
    // Once the archive is open it owns the source, and zip_discard frees both.
    const Archive source(input ? zip_open_from_source(input, ZIP_RDONLY, &error) : nullptr, &zip_discard);
    if (input && !source)
        zip_source_free(input);
    // An empty buffer source that receives the new archive as it is written.
    zip_source_t* output = source ? zip_source_buffer_create(nullptr, 0, 0, &error) : nullptr;
    zip_error_fini(&error);
    if (!output)
        return std::nullopt;
    // The extra reference keeps output alive after the archive closes, so its bytes can be read
    // back. outputOwner drops that reference on every return.
    zip_source_keep(output);
    const std::unique_ptr<zip_source_t, decltype(&zip_source_free)> outputOwner(output, &zip_source_free);
    // ZIP_TRUNCATE starts the target empty whatever its source holds.
    Archive target(zip_open_from_source(output, ZIP_TRUNCATE, nullptr), &zip_discard);
    if (!target)
        return std::nullopt;

    // The new archive reads the entries' bytes when it is closed; `entries` outlives that.
    QList<QByteArray> entries;
    // A negative count, as returned on error, runs the loop zero times.
    const zip_int64_t count = zip_get_num_entries(source.get(), 0);
    entries.reserve(qsizetype(std::max<zip_int64_t>(count, 0)));
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        // An entry without a known size or name, or one larger than 256 MiB, aborts the whole
        // copy.
        if (zip_stat_index(source.get(), zip_uint64_t(i), 0, &stat) < 0 || !(stat.valid & ZIP_STAT_SIZE) ||
            !(stat.valid & ZIP_STAT_NAME) || stat.size > 256u * 1024 * 1024)
            return std::nullopt;
        QByteArray data(qsizetype(stat.size), Qt::Uninitialized);
        zip_file_t* file = zip_fopen_index(source.get(), zip_uint64_t(i), 0);
        if (!file)
            return std::nullopt;
        // A short read also aborts, so a truncated entry never reaches the new archive.
        const zip_int64_t read = zip_fread(file, data.data(), stat.size);
        zip_fclose(file);
        if (read != zip_int64_t(stat.size))
            return std::nullopt;
        // The name must match exactly. When no entry matches, the same entries are copied
        // unchanged.
        if (qstrcmp(stat.name, name) == 0)
            data = change(std::move(data));
        entries.append(std::move(data));
        const QByteArray& kept = entries.last();
        // With a zero free flag, libzip neither copies nor frees these bytes. It points into
        // entries, which the earlier reserve keeps from reallocating until zip_close.
        zip_source_t* entry = zip_source_buffer(target.get(), kept.constData(), zip_uint64_t(kept.size()), 0);
        const zip_int64_t index =
            entry ? zip_file_add(target.get(), stat.name, entry, ZIP_FL_ENC_UTF_8) : zip_int64_t(-1);
        if (index < 0) {
            // The add failed and did not take ownership of the entry source, so it is freed here.
            zip_source_free(entry);
            return std::nullopt;
        }
        if (qstrcmp(stat.name, "mimetype") == 0)
            zip_set_file_compression(target.get(), zip_uint64_t(index), ZIP_CM_STORE, 0);
    }
    // Closing compresses and writes every entry into output. On failure, target's owner discards
    // the archive.
    if (zip_close(target.get()) < 0)
        return std::nullopt;
    (void)target.release();
    // A successful zip_close has already freed the archive, so target gives up ownership rather
    // than discard it again. The output source, still held by the extra reference, is then read
    // out.
    return docx::closedArchiveBytes(output);
}

} // namespace

// Clones the document, sets its title and shrinks every attachment image to the width of the text.
// It then has Qt write ODF to memory and patches content.xml. Returns nullopt if Qt's writer or
// the ZIP rebuild fails.
std::optional<QByteArray> ExportService::odtData(const QTextDocument& source, const ExportOptions& options) {
    const std::unique_ptr<QTextDocument> document(source.clone());
    document->setMetaInformation(QTextDocument::DocumentTitle, options.title);
    // Qt's writer takes the image's stored size; a wider one would run off the page.
    const double contentWidth =
        pageSizeOf(options.paper).size(QPageSize::Point).width() - 2 * pdfPage::kMargin;
    QTextCursor cursor(document.get());
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!attachments::isAttachment(fragment.charFormat()))
                continue;
            QTextImageFormat image = fragment.charFormat().toImageFormat();
            const QSizeF shown =
                AttachmentImageHandler::fittedSize(attachments::sizeInPoints(*document, image), contentWidth);
            // The fitted size is written into the format because Qt's writer takes the size stored
            // there.
            image.setWidth(shown.width());
            image.setHeight(shown.height());
            // Selects exactly the image's characters, so only they get the new format.
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            cursor.setCharFormat(image);
        }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QTextDocumentWriter writer(&buffer, "ODF");
    if (!writer.write(document.get()))
        return std::nullopt;
    // Qt gives a list level no room for its marker, so word processors set the marker against the
    // item's first letter (a quarter inch, as the other formats leave). It names no font for a
    // paragraph either, so markers and empty lines came in the word processor's serif face: they
    // get the notes' default one.
    const QString face =
        QStringLiteral("<style:text-properties fo:font-family=\"%1\"/>").arg(rtf::kDefaultFamily);
    // Each replacement runs over the whole content.xml text. Example: fo:font-weight="bold"
    // becomes fo:font-weight="bold" style:font-weight-complex="bold".
    return withZipEntry(bytes, "content.xml", [&face](QByteArray xml) {
        static const QRegularExpression level(QStringLiteral("<style:list-level-properties ([^>]*)/>"));
        // The face goes right after each paragraph style's paragraph-properties, inside the same
        // style element. Both forms are matched: a self-closing element and one with children.
        static const QRegularExpression paragraph(
            QStringLiteral("(<style:style [^>]*style:family=\"paragraph\">\\s*<style:paragraph-properties"
                           "(?:[^>]*/>|.*?</style:paragraph-properties>))"),
            QRegularExpression::DotMatchesEverythingOption);
        // Qt writes sizes, weights and slants for Latin text only; word processors format Arabic or
        // Hebrew text by their complex-script twins.
        static const QRegularExpression size(QStringLiteral("(fo:font-size=\"([^\"]*)\")"));
        static const QRegularExpression weight(QStringLiteral("(fo:font-weight=\"([^\"]*)\")"));
        static const QRegularExpression slant(QStringLiteral("(fo:font-style=\"([^\"]*)\")"));
        return QString::fromUtf8(xml)
            .replace(level,
                     QStringLiteral("<style:list-level-properties text:min-label-width=\"6.35mm\" \\1/>") +
                         face)
            .replace(paragraph, QStringLiteral("\\1") + face)
            .replace(size, QStringLiteral("\\1 style:font-size-complex=\"\\2\""))
            .replace(weight, QStringLiteral("\\1 style:font-weight-complex=\"\\2\""))
            .replace(slant, QStringLiteral("\\1 style:font-style-complex=\"\\2\""))
            .toUtf8();
    });
}

namespace {

// Paragraphs set apart by spacing (a rendered summary has no empty lines between them) get an
// empty line in plain text; items of lists follow one another, a heading stays on the line above
// its text.
bool blankLineBetween(const QTextBlock& previous, const QTextBlock& block) {
    // An empty line on either side already separates the text, and a heading's bottom spacing does
    // not count.
    if (previous.text().isEmpty() || block.text().isEmpty() || previous.blockFormat().headingLevel() > 0)
        return false;
    if (previous.textList() && block.textList())
        return false;
    // Any non-zero spacing at the join counts. Paragraphs without margins join with a single
    // newline.
    return previous.blockFormat().bottomMargin() > 0 || block.blockFormat().topMargin() > 0;
}

} // namespace

// One output line per block: image characters are dropped and soft line breaks become newlines.
// List items are indented four spaces per level beyond the first. Bullet styles (square, circle,
// disc) get "•", and other styles get Qt's item text. Example: a numbered item at indent 3 gets
// eight spaces before its number.
QByteArray ExportService::txtData(const QTextDocument& document) {
    QString text;
    QTextBlock previous;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        QString line = block.text();
        line.remove(QChar::ObjectReplacementCharacter);
        line.replace(QChar::LineSeparator, u'\n');
        if (previous.isValid())
            text += blankLineBetween(previous, block) ? QStringLiteral("\n\n") : QStringLiteral("\n");
        if (QTextList* list = block.textList()) {
            // Indent 0 is treated as level 1, so the padding never goes negative.
            const int level = std::max(1, list->format().indent());
            const QTextListFormat::Style style = list->format().style();
            const bool bullet = style >= QTextListFormat::ListSquare && style <= QTextListFormat::ListDisc;
            const QString marker = bullet ? QStringLiteral("\u2022") : list->itemText(block);
            line = QString(4 * (level - 1), u' ') + marker + u' ' + line;
        }
        text += line;
        previous = block;
    }
    return text.toUtf8();
}

namespace {

// Markdown has no underline (Qt writes it as "_", which readers take for a literal or for
// italics), and emphasis that begins or ends with a space ("** bold **") is no emphasis at all:
// underline goes, and spaces at the edges of emphasis move out of it.
void keepEmphasisValid(QTextDocument& document) {
    // Ranges are collected first and applied afterwards, so the walk over fragments is not
    // disturbed by the formats it changes.
    QList<std::pair<int, int>> plainRanges;
    QList<std::pair<int, int>> underlined;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            // Links keep their underline.
            if (format.fontUnderline() && !format.isAnchor())
                underlined.append({fragment.position(), fragment.length()});
            // Only bold (DemiBold or heavier), italic or struck-through fragments need their edges
            // checked.
            if (format.fontWeight() < QFont::DemiBold && !format.fontItalic() && !format.fontStrikeOut())
                continue;
            const QString text = fragment.text();
            int leading = 0;
            while (leading < text.size() && text.at(leading).isSpace())
                ++leading;
            int trailing = 0;
            // trailing stops where leading ended, so an all-space fragment is counted once, as
            // leading. Example: "  bold " gives leading 2 and trailing 1.
            while (trailing < text.size() - leading && text.at(text.size() - 1 - trailing).isSpace())
                ++trailing;
            if (leading > 0)
                plainRanges.append({fragment.position(), leading});
            if (trailing > 0)
                plainRanges.append({fragment.position() + fragment.length() - trailing, trailing});
        }
    QTextCursor cursor(&document);
    auto apply = [&](const std::pair<int, int>& range, const QTextCharFormat& change) {
        cursor.setPosition(range.first);
        cursor.setPosition(range.first + range.second, QTextCursor::KeepAnchor);
        cursor.mergeCharFormat(change);
    };
    QTextCharFormat noUnderline;
    noUnderline.setFontUnderline(false);
    for (const auto& range : std::as_const(underlined))
        apply(range, noUnderline);
    QTextCharFormat plain;
    plain.setFontWeight(QFont::Normal);
    plain.setFontItalic(false);
    plain.setFontStrikeOut(false);
    for (const auto& range : std::as_const(plainRanges))
        apply(range, plain);
}

} // namespace

// Each distinct image resource is written once as "<prefix>-image-<n>.<ext>", numbered from 1 in
// document order, with spaces in the base name made underscores. Every image character that refers
// to it is pointed at the percent-encoded file name. Example: base name "My note" and an image of
// unrecognised type give My_note-image-1.png.
ExportService::MarkdownFiles ExportService::markdownData(const QTextDocument& source,
                                                         const QString& baseName) {
    MarkdownFiles files;
    const std::unique_ptr<QTextDocument> document(source.clone());
    QString prefix = baseName;
    prefix.replace(u' ', u'_');
    QHash<QString, QString> fileForResource;
    // Image characters point at files beside the Markdown instead of the body's resources.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!attachments::isAttachment(fragment.charFormat()))
                continue;
            QTextImageFormat format = fragment.charFormat().toImageFormat();
            QString& fileName = fileForResource[format.name()];
            // An empty name means operator[] has just inserted the entry, so this resource has not
            // been seen yet.
            if (fileName.isEmpty()) {
                const QByteArray data = attachments::data(*document, format);
                QByteArray extension = attachments::fileExtension(data);
                if (extension.isEmpty())
                    extension = "png";
                fileName = QStringLiteral("%1-image-%2.%3")
                               .arg(prefix)
                               .arg(files.images.size() + 1)
                               .arg(QString::fromLatin1(extension));
                files.images.append({fileName, data});
            }
            format.setName(QString::fromLatin1(QUrl::toPercentEncoding(fileName)));
            QTextCursor cursor(document.get());
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            cursor.setCharFormat(format);
        }
    }
    keepEmphasisValid(*document);
    files.markdown = document->toMarkdown(QTextDocument::MarkdownDialectGitHub).toUtf8();
    return files;
}

namespace {

// Reads four captures from first onward: hours, minutes, seconds and milliseconds. Example:
// 01:02:03.456 gives ((1·60+2)·60+3)·1000+456 = 3 723 456.
qint64 milliseconds(const QRegularExpressionMatch& match, int first) {
    return ((match.captured(first).toLongLong() * 60 + match.captured(first + 1).toLongLong()) * 60 +
            match.captured(first + 2).toLongLong()) *
               1000 +
           match.captured(first + 3).toLongLong();
}

// The separator is ',' for SRT and '.' for VTT. Example: 3 723 456 ms with ',' gives 01:02:03,456.
QString subtitleTime(qint64 ms, QChar fractionSeparator) {
    return QStringLiteral("%1:%2:%3%4%5")
        .arg(ms / 3600000, 2, 10, QChar(u'0'))
        .arg(ms / 60000 % 60, 2, 10, QChar(u'0'))
        .arg(ms / 1000 % 60, 2, 10, QChar(u'0'))
        .arg(fractionSeparator)
        .arg(ms % 1000, 3, 10, QChar(u'0'));
}

} // namespace

// Each line of the form "[start --> end] text" opens a cue, and the untimed lines after it are
// appended to that cue with newlines. Untimed lines before the first cue are dropped, and cues
// left without text are removed.
QList<ExportService::Cue> ExportService::transcriptionCues(const QString& transcription) {
    static const QRegularExpression timed(QStringLiteral(
        R"(^\[(\d{2,}):(\d{2}):(\d{2})\.(\d{3}) --> (\d{2,}):(\d{2}):(\d{2})\.(\d{3})\]\s*(.*)$)"));
    QList<Cue> cues;
    static const QRegularExpression lineBreak(QStringLiteral(R"(\r\n|[\r\n\x{2028}\x{2029}])"));
    // Stored with HTML entities; the cues carry the text as the panel shows it.
    const QStringList lines = decodeHTMLEntities(transcription).split(lineBreak);
    for (const QString& rawLine : lines) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty())
            continue;
        const QRegularExpressionMatch match = timed.match(line);
        if (match.hasMatch()) {
            cues.append({milliseconds(match, 1), milliseconds(match, 5), match.captured(9), QString()});
        } else if (!cues.isEmpty()) {
            QString& text = cues.last().text;
            if (!text.isEmpty())
                text += u'\n';
            text += line;
        }
    }
    cues.removeIf([](const Cue& cue) { return cue.text.isEmpty(); });
    return cues;
}

bool ExportService::hasTimestampedTranscription(const QString& transcription) {
    return !transcriptionCues(transcription).isEmpty();
}

// A stored transcript is returned even if the text says otherwise. Otherwise each cue's first text
// line becomes the sentence and any further lines the translation.
Transcript ExportService::exportTranscript(const Transcript& stored, const QString& transcription) {
    if (!stored.isEmpty())
        return stored;
    Transcript transcript;
    for (const Cue& cue : transcriptionCues(transcription)) {
        TranscriptLine line;
        line.start = cue.startMs / 1000.0;
        line.end = cue.endMs / 1000.0;
        const qsizetype lineBreak = cue.text.indexOf(u'\n');
        line.text = cue.text.left(lineBreak);
        if (lineBreak >= 0)
            line.translation = cue.text.mid(lineBreak + 1);
        transcript.lines.append(line);
    }
    return transcript;
}

// Skips lines without a start, lines whose end is not after their start, and lines with blank
// text. Example: a line from 2.0 s to 3.5 s becomes a cue from 2000 to 3500 ms.
QList<ExportService::Cue> ExportService::transcriptCues(const Transcript& source) {
    const Transcript transcript = source.clampedToAudio();
    QList<Cue> cues;
    for (const TranscriptLine& line : transcript.lines) {
        // A line that starts where the audio ends would be shown for no time at all.
        if (line.start < 0 || line.end <= line.start || line.text.trimmed().isEmpty())
            continue;
        Cue cue;
        cue.startMs = qRound64(line.start * 1000);
        cue.endMs = qRound64(line.end * 1000);
        cue.text = line.text.trimmed();
        if (!line.translation.trimmed().isEmpty())
            cue.text += u'\n' + line.translation.trimmed();
        if (line.speaker >= 0)
            cue.speaker = transcript.speakerName(line.speaker);
        cues.append(cue);
    }
    return cues;
}

// True only when at least one cue survives those filters.
bool ExportService::hasSubtitles(const Session& note) {
    return !transcriptCues(exportTranscript(note.transcript(), note.transcriptionContent())).isEmpty();
}

std::optional<QByteArray> ExportService::subtitleData(const QString& transcription, ExportFormat format) {
    return subtitleData(transcriptionCues(transcription), format);
}

// Returns nullopt for a non-subtitle format or an empty cue list. SRT numbers its cues from 1; VTT
// starts with its header. A speaker goes into a VTT voice tag, or before the text as "name: " in
// SRT.
std::optional<QByteArray> ExportService::subtitleData(const QList<Cue>& cues, ExportFormat format) {
    if (!isSubtitleFormat(format) || cues.isEmpty())
        return std::nullopt;
    const bool vtt = format == ExportFormat::vtt;
    // In VTT "<" and "&" start markup and "-->" would end the payload early.
    auto escaped = [vtt](QString text) {
        // SRT text goes out unescaped.
        if (vtt)
            text.replace(u'&', QStringLiteral("&amp;"))
                .replace(u'<', QStringLiteral("&lt;"))
                .replace(u'>', QStringLiteral("&gt;"));
        return text;
    };
    QString out;
    if (vtt)
        out += QStringLiteral("WEBVTT\n\n");
    for (qsizetype i = 0; i < cues.size(); ++i) {
        const Cue& cue = cues[i];
        if (i > 0)
            out += u'\n';
        if (!vtt)
            out += QString::number(i + 1) + u'\n';
        const QChar separator = vtt ? u'.' : u',';
        out += subtitleTime(cue.startMs, separator) + QStringLiteral(" --> ") +
               subtitleTime(cue.endMs, separator) + u'\n';
        if (!cue.speaker.isEmpty())
            out +=
                vtt ? QStringLiteral("<v %1>").arg(escaped(cue.speaker)) : cue.speaker + QStringLiteral(": ");
        out += escaped(cue.text) + u'\n';
    }
    return out.toUtf8();
}

namespace {

// Writes all or nothing: the data goes to a temporary file that replaces the target only when
// complete.
bool writeAtomically(const QString& path, const QByteArray& data, QString* error) {
    // If opening, writing all the bytes or committing fails, the file's error text is reported and
    // the temporary file is discarded.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

} // namespace

// A RichText without a document is exported as an empty document.
ExportService::Outcome ExportService::writeExportNow(const RichText& text, ExportFormat format,
                                                     const QString& path, const ExportOptions& options) {
    const QTextDocument empty;
    return writeDocument(text.document() ? *text.document() : empty, format, path, options);
}

// Encodes the document in the given format and passes the bytes, with any Markdown images, to
// writeData. Each encoding failure returns its own error text, and nothing is written.
ExportService::Outcome ExportService::writeDocument(const QTextDocument& document, ExportFormat format,
                                                    const QString& path, const ExportOptions& options) {
    Outcome outcome;
    QByteArray data;
    QList<std::pair<QString, QByteArray>> besides;
    switch (format) {
    case ExportFormat::pdf: {
        const std::optional<QByteArray> pdf = renderPDF(document, options);
        if (!pdf) {
            outcome.errorDescription = description(ExportError::pdfGenerationFailed);
            return outcome;
        }
        data = *pdf;
        break;
    }
    case ExportFormat::doc:
        data = docData(document, options);
        break;
    case ExportFormat::rtf:
        data = rtfData(document, options);
        break;
    case ExportFormat::odt: {
        std::optional<QByteArray> odt = odtData(document, options);
        if (!odt) {
            outcome.errorDescription = description(ExportError::encodingFailed);
            return outcome;
        }
        data = std::move(*odt);
        break;
    }
    case ExportFormat::docx: {
        std::optional<QByteArray> docx = docxData(document, options);
        if (!docx) {
            outcome.errorDescription = description(ExportError::encodingFailed);
            return outcome;
        }
        data = std::move(*docx);
        break;
    }
    case ExportFormat::txt:
        data = txtData(document);
        break;
    case ExportFormat::markdown: {
        // Image file names come from the target's base name, so they sit beside it.
        MarkdownFiles files = markdownData(document, QFileInfo(path).completeBaseName());
        data = std::move(files.markdown);
        besides = std::move(files.images);
        break;
    }
    case ExportFormat::srt:
    case ExportFormat::vtt:
        // Subtitles come from the transcription, not the body: see writeSubtitlesNow.
        outcome.errorDescription = description(ExportError::encodingFailed);
        return outcome;
    }
    return writeData(data, besides, path);
}

ExportService::Outcome ExportService::writeSubtitlesNow(const Transcript& transcript, ExportFormat format,
                                                        const QString& path) {
    // An empty cue list fails here as an encoding error.
    const std::optional<QByteArray> data = subtitleData(transcriptCues(transcript), format);
    if (!data) {
        Outcome outcome;
        outcome.errorDescription = description(ExportError::encodingFailed);
        return outcome;
    }
    return writeData(*data, {}, path);
}

ExportService::Outcome ExportService::writeSubtitlesNow(const QString& transcription, ExportFormat format,
                                                        const QString& path) {
    return writeSubtitlesNow(exportTranscript({}, transcription), format, path);
}

// Arguments are taken by value, because the coroutine and the worker run on after the caller's
// references could be gone.
QCoro::Task<ExportService::Outcome> ExportService::writeSubtitles(Transcript transcript, ExportFormat format,
                                                                  QString path) {
    // Built outside the co_await expression: GCC 12 mishandles temporaries inside one.
    QFuture<Outcome> written =
        QtConcurrent::run([transcript, format, path] { return writeSubtitlesNow(transcript, format, path); });
    co_return co_await written;
}

// Side files are written first, each all or nothing, and the first failure returns before the main
// file. Side files already written stay on disk.
ExportService::Outcome ExportService::writeData(const QByteArray& data,
                                                const QList<std::pair<QString, QByteArray>>& besides,
                                                const QString& path) {
    Outcome outcome;
    const QDir folder = QFileInfo(path).absoluteDir();
    for (const auto& [name, bytes] : besides) {
        if (!writeAtomically(folder.filePath(name), bytes, &outcome.errorDescription))
            return outcome;
    }
    if (!writeAtomically(path, data, &outcome.errorDescription)) {
        // Used when the save file fails without any error text of its own.
        if (outcome.errorDescription.isEmpty())
            outcome.errorDescription = description(ExportError::fileWriteFailed);
        return outcome;
    }
    outcome.succeeded = true;
    // Only the file's name, without its folder.
    outcome.fileName = QFileInfo(path).fileName();
    return outcome;
}

// A task cancelled before the worker starts returns an empty Outcome without encoding anything.
// When awaitFuture yields no result, the outcome is a default one as well.
QCoro::Task<ExportService::Outcome> ExportService::writeExport(RichText text, ExportFormat format,
                                                               QString path, TaskHandle task,
                                                               ExportOptions options) {
    // Even reading a document from another thread registers cursors with it, so the worker gets
    // a copy of its own: made here, handed over without a thread, adopted and deleted there.
    std::shared_ptr<QTextDocument> copy(text.cloneDocument().release());
    copy->moveToThread(nullptr);
    // Built outside the co_await expression: GCC 12 mishandles temporaries inside one.
    QFuture<Outcome> written =
        QtConcurrent::run([task, copy = std::move(copy), format, path, options]() mutable {
            std::shared_ptr<QTextDocument> document = std::move(copy);
            document->moveToThread(QThread::currentThread());
            if (task.isCancelled())
                return Outcome{};
            return writeDocument(*document, format, path, options);
        });
    QCoro::Task<std::optional<Outcome>> finished = awaitFuture(task, written);
    const std::optional<Outcome> outcome = co_await finished;
    co_return outcome.value_or(Outcome{});
}

} // namespace quorvel
