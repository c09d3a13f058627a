#include "notes/ExportService.h"

#include "notes/AttachmentImageHandler.h"
#include "notes/RichTextAttachments.h"
#include "notes/RtfWriter.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

namespace quorvel {

QList<ExportFormat> allExportFormats() {
    return {ExportFormat::pdf, ExportFormat::doc, ExportFormat::txt, ExportFormat::rtf,
            ExportFormat::markdown};
}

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
    case ExportFormat::markdown:
        return QStringLiteral("Markdown");
    }
    return {};
}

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
    case ExportFormat::markdown:
        return QStringLiteral("md");
    }
    return {};
}

QString sanitizedFileName(const QString& title) {
    static const QString forbidden = QStringLiteral(":/\\?%*|\"<>");
    QString name = title;
    for (QChar& c : name)
        if (forbidden.contains(c))
            c = u'_';
    return name.isEmpty() ? QStringLiteral("Untitled") : name;
}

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

ExportService& ExportService::shared() {
    static ExportService service;
    return service;
}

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

std::optional<QByteArray> ExportService::renderPDF(const QTextDocument& source) {
    using namespace pdfPage;
    // Laid out on a copy: the page size, paint device and image handling are the PDF's own.
    const std::unique_ptr<QTextDocument> document(source.clone());
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setCreator(QStringLiteral("Quorvel"));
        writer.setPageSize(QPageSize(QPageSize::Letter));
        writer.setPageMargins(QMarginsF(kMargin, kMargin, kMargin, kMargin), QPageLayout::Point);
        // One device unit per point, so image sizes, margins and font sizes share one unit.
        writer.setResolution(72);

        document->documentLayout()->setPaintDevice(&writer);
        document->setDocumentMargin(0);
        document->setPageSize(QSizeF(kContentWidth, kContentHeight));
        AttachmentImageHandler::install(*document, kContentWidth, AttachmentImageHandler::Drawing::FullImage);

        QPainter painter;
        if (!painter.begin(&writer))
            return std::nullopt;
        const int pages = std::max(1, document->pageCount());
        for (int page = 0; page < pages; ++page) {
            if (page > 0)
                writer.newPage();
            painter.fillRect(QRectF(-kMargin, -kMargin, kWidth, kHeight), Qt::white);
            painter.save();
            const QRectF view(0, page * kContentHeight, kContentWidth, kContentHeight);
            painter.translate(0, -view.top());
            painter.setClipRect(view);
            QAbstractTextDocumentLayout::PaintContext context;
            context.clip = view;
            context.palette.setColor(QPalette::Text, Qt::black);
            document->documentLayout()->draw(&painter, context);
            painter.restore();
        }
        if (!painter.end())
            return std::nullopt;
    }
    return bytes;
}

QByteArray ExportService::rtfData(const QTextDocument& document) {
    return rtf::write(document, rtf::Images::Omit).rtf;
}

QByteArray ExportService::docData(const QTextDocument& document) {
    return rtfData(document);
}

QByteArray ExportService::txtData(const QTextDocument& document) {
    QString text = document.toRawText();
    text.remove(QChar::ObjectReplacementCharacter);
    text.replace(QChar::ParagraphSeparator, u'\n');
    text.replace(QChar::LineSeparator, u'\n');
    return text.toUtf8();
}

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
    files.markdown = document->toMarkdown(QTextDocument::MarkdownDialectGitHub).toUtf8();
    return files;
}

namespace {

// Writes all or nothing: the data goes to a temporary file that replaces the target only when
// complete.
bool writeAtomically(const QString& path, const QByteArray& data, QString* error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

} // namespace

ExportService::Outcome ExportService::writeExportNow(const RichText& text, ExportFormat format,
                                                     const QString& path) {
    Outcome outcome;
    const QTextDocument empty;
    const QTextDocument& document = text.document() ? *text.document() : empty;
    QByteArray data;
    QList<std::pair<QString, QByteArray>> besides;
    switch (format) {
    case ExportFormat::pdf: {
        const std::optional<QByteArray> pdf = renderPDF(document);
        if (!pdf) {
            outcome.errorDescription = description(ExportError::pdfGenerationFailed);
            return outcome;
        }
        data = *pdf;
        break;
    }
    case ExportFormat::doc:
        data = docData(document);
        break;
    case ExportFormat::rtf:
        data = rtfData(document);
        break;
    case ExportFormat::txt:
        data = txtData(document);
        break;
    case ExportFormat::markdown: {
        MarkdownFiles files = markdownData(document, QFileInfo(path).completeBaseName());
        data = std::move(files.markdown);
        besides = std::move(files.images);
        break;
    }
    }
    const QDir folder = QFileInfo(path).absoluteDir();
    for (const auto& [name, bytes] : std::as_const(besides)) {
        if (!writeAtomically(folder.filePath(name), bytes, &outcome.errorDescription))
            return outcome;
    }
    if (!writeAtomically(path, data, &outcome.errorDescription)) {
        if (outcome.errorDescription.isEmpty())
            outcome.errorDescription = description(ExportError::fileWriteFailed);
        return outcome;
    }
    outcome.succeeded = true;
    outcome.fileName = QFileInfo(path).fileName();
    return outcome;
}

QCoro::Task<ExportService::Outcome> ExportService::writeExport(RichText text, ExportFormat format,
                                                               QString path) {
    co_return co_await QtConcurrent::run([text = std::move(text), format, path = std::move(path)] {
        return writeExportNow(text, format, path);
    });
}

} // namespace quorvel
