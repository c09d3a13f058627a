#include "notes/RichTextClipboard.h"

#include "notes/RichTextAttachments.h"
#include "notes/RichTextContext.h"
#include "notes/RtfdCodec.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <QMimeDatabase>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QUrl>

namespace quorvel::richclipboard {
namespace {

// An image file named by a page larger than this is not read: no photo in a note is that large.
constexpr qint64 kLargestImageFile = 64 * 1024 * 1024;

struct ImageAt {
    int position;
    QTextImageFormat format;
};

QList<ImageAt> imagesOf(const QTextDocument& document) {
    QList<ImageAt> images;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.charFormat().isImageFormat())
                continue;
            // One image character per position of the fragment, all of the same format.
            for (int i = 0; i < fragment.length(); ++i)
                images.append({fragment.position() + i, fragment.charFormat().toImageFormat()});
        }
    return images;
}

// The selection as a document of its own, its images' bytes included.
std::unique_ptr<QTextDocument> selectionDocument(const QTextCursor& selection) {
    auto document = std::make_unique<QTextDocument>();
    document->setDefaultFont(selection.document()->defaultFont());
    QTextCursor(document.get()).insertFragment(selection.selection());
    for (const ImageAt& image : imagesOf(*document))
        if (attachments::isAttachment(image.format))
            document->addResource(QTextDocument::ImageResource, QUrl(image.format.name()),
                                  attachments::data(*selection.document(), image.format));
    return document;
}

QByteArray pngOf(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG"))
        return {};
    return bytes;
}

bool isImageFile(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.size() <= kLargestImageFile &&
           QMimeDatabase().mimeTypeForFile(info).name().startsWith(QLatin1String("image/"));
}

QByteArray readImageFile(const QString& path) {
    if (!isImageFile(path))
        return {};
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<QByteArray> imageFilesOf(const QMimeData& source) {
    QList<QByteArray> images;
    for (const QUrl& url : source.urls())
        if (url.isLocalFile())
            if (QByteArray bytes = readImageFile(url.toLocalFile()); !bytes.isEmpty())
                images.append(bytes);
    return images;
}

// The bytes an <img> of pasted HTML names: a data address or a local file. Anything else (a web
// address) is not fetched.
QByteArray bytesOfHtmlImage(const QString& name) {
    if (name.startsWith(QLatin1String("data:"), Qt::CaseInsensitive)) {
        const qsizetype comma = name.indexOf(QLatin1Char(','));
        if (comma < 0)
            return {};
        const QString header = name.mid(5, comma - 5);
        if (!header.startsWith(QLatin1String("image/"), Qt::CaseInsensitive))
            return {};
        const QByteArray payload = name.mid(comma + 1).toLatin1();
        return header.endsWith(QLatin1String(";base64"), Qt::CaseInsensitive)
                   ? QByteArray::fromBase64(payload)
                   : QByteArray::fromPercentEncoding(payload);
    }
    const QUrl url(name);
    if (url.isLocalFile())
        return readImageFile(url.toLocalFile());
    if (url.scheme().isEmpty() && QFileInfo(name).isAbsolute())
        return readImageFile(name);
    return {};
}

// HTML as a document whose images are attachments; images it cannot have are left out.
std::unique_ptr<QTextDocument> documentFromHtml(const QString& html) {
    auto document = std::make_unique<QTextDocument>();
    document->setHtml(html);
    const QList<ImageAt> images = imagesOf(*document);
    // From the end, so that removing one keeps the positions of those before it.
    for (auto it = images.crbegin(); it != images.crend(); ++it) {
        QTextCursor cursor(document.get());
        cursor.setPosition(it->position);
        cursor.setPosition(it->position + 1, QTextCursor::KeepAnchor);
        const QByteArray bytes = bytesOfHtmlImage(it->format.name());
        const QImage image = QImage::fromData(bytes);
        if (image.isNull()) {
            cursor.removeSelectedText();
            continue;
        }
        // The page's size for it when it gives one, else its own.
        QSizeF size(it->format.width(), it->format.height());
        if (size.width() <= 0 || size.height() <= 0)
            size = QSizeF(image.size());
        QTextImageFormat format = attachments::add(*document, bytes, size);
        cursor.setCharFormat(format);
    }
    return document;
}

} // namespace

std::unique_ptr<QMimeData> mimeDataForSelection(const QTextCursor& selection) {
    auto data = std::make_unique<QMimeData>();
    if (!selection.hasSelection() || !selection.document())
        return data;
    const std::unique_ptr<QTextDocument> fragment = selectionDocument(selection);
    data->setData(kNoteFragmentMimeType, RtfdCodec().encodeDocument(*fragment));
    // Other programs get the images inline: they cannot read our private resources.
    for (const ImageAt& image : imagesOf(*fragment)) {
        const QByteArray bytes = attachments::data(*fragment, image.format);
        if (bytes.isEmpty())
            continue;
        QByteArray type = attachments::fileExtension(bytes);
        if (type.isEmpty())
            type = "png";
        QTextImageFormat inline_ = image.format;
        inline_.setName(QStringLiteral("data:image/%1;base64,%2")
                            .arg(QString::fromLatin1(type), QString::fromLatin1(bytes.toBase64())));
        QTextCursor cursor(fragment.get());
        cursor.setPosition(image.position);
        cursor.setPosition(image.position + 1, QTextCursor::KeepAnchor);
        cursor.setCharFormat(inline_);
    }
    data->setHtml(fragment->toHtml());
    // Object characters mean nothing as text.
    data->setText(fragment->toPlainText().remove(QChar::ObjectReplacementCharacter));
    return data;
}

bool canPaste(const QMimeData& source) {
    return source.hasFormat(kNoteFragmentMimeType) || source.hasImage() || source.hasHtml() ||
           source.hasText() || !imageFilesOf(source).isEmpty();
}

bool paste(RichTextContext& context, const QMimeData& source, PasteMode mode) {
    if (mode == PasteMode::plainText) {
        if (!source.hasText())
            return false;
        context.insertPlainText(source.text());
        return true;
    }
    if (source.hasFormat(kNoteFragmentMimeType)) {
        if (const std::unique_ptr<QTextDocument> document =
                RtfdCodec::decodeDocument(source.data(kNoteFragmentMimeType))) {
            context.insertDocument(*document);
            return true;
        }
    }
    // A file manager's copy of image files, or an image editor's image data. Office programs put
    // a picture of copied text beside its HTML: text wins there.
    const bool htmlWithText =
        source.hasHtml() && !QTextDocumentFragment::fromHtml(source.html()).toPlainText().trimmed().isEmpty();
    QList<QByteArray> images = imageFilesOf(source);
    if (images.isEmpty() && source.hasImage() && !htmlWithText)
        if (QByteArray bytes = pngOf(qvariant_cast<QImage>(source.imageData())); !bytes.isEmpty())
            images.append(bytes);
    if (!images.isEmpty()) {
        if (context.cursor().hasSelection()) {
            QTextCursor cursor = context.cursor();
            cursor.removeSelectedText();
            context.setCursor(cursor);
        }
        bool inserted = false;
        for (const QByteArray& bytes : std::as_const(images))
            inserted = context.pasteImage(bytes, context.cursor().position(), true) || inserted;
        return inserted;
    }
    if (source.hasHtml()) {
        const std::unique_ptr<QTextDocument> document = documentFromHtml(source.html());
        if (!document->isEmpty()) {
            context.insertDocument(*document);
            return true;
        }
    }
    if (source.hasText()) {
        context.insertPlainText(source.text());
        return true;
    }
    return false;
}

} // namespace quorvel::richclipboard
