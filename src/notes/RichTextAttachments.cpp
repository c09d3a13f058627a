/*
 * Stores note images as document resources under fresh "attachment:" names and reads them back.
 * addResource registers the bytes and returns the name, formatFor builds the character format that
 * carries size and file name, and add chains the two. The readers first check that a format names
 * such a resource, then sniff or decode the stored bytes in memory without touching files.
 */
#include "notes/RichTextAttachments.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QTextDocument>
#include <QUrl>
#include <QUuid>

namespace quorvel::attachments {
namespace {

const QString kScheme = QStringLiteral("attachment");

} // namespace

QString addResource(QTextDocument& document, const QByteArray& data) {
    // A fresh opaque name per image: never a path, so Qt never goes looking for a file by it.
    QUrl url;
    url.setScheme(kScheme);
    url.setPath(QUuid::createUuid().toString(QUuid::WithoutBraces));
    document.addResource(QTextDocument::ImageResource, url, data);
    return url.toString();
}

QTextImageFormat add(QTextDocument& document, const QByteArray& data, const QSizeF& sizeInPoints,
                     const QString& fileName) {
    return formatFor(addResource(document, data), sizeInPoints, fileName);
}

QTextImageFormat formatFor(const QString& resourceName, const QSizeF& sizeInPoints, const QString& fileName) {
    QTextImageFormat format;
    format.setName(resourceName);
    // A zero or negative side leaves the format unsized, so sizeInPoints later falls back to the
    // image's pixel size.
    if (sizeInPoints.width() > 0 && sizeInPoints.height() > 0) {
        format.setWidth(sizeInPoints.width());
        format.setHeight(sizeInPoints.height());
    }
    if (!fileName.isEmpty())
        format.setProperty(FileNameProperty, fileName);
    return format;
}

bool isAttachment(const QTextFormat& format) {
    // The colon is part of the test, so a name like "attachmentX.png" does not count as an
    // attachment.
    return format.isImageFormat() && format.toImageFormat().name().startsWith(kScheme + u':');
}

QByteArray data(const QTextDocument& document, const QTextImageFormat& format) {
    if (!isAttachment(format))
        return {};
    const QVariant value = document.resource(QTextDocument::ImageResource, QUrl(format.name()));
    // A resource held as anything other than raw bytes yields empty bytes rather than a converted
    // value.
    return value.typeId() == QMetaType::QByteArray ? value.toByteArray() : QByteArray();
}

QSize imagePixelSize(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return reader.size();
}

QSizeF sizeInPoints(const QTextDocument& document, const QTextImageFormat& format) {
    if (format.width() > 0 && format.height() > 0)
        return {format.width(), format.height()};
    const QSize pixels = imagePixelSize(data(document, format));
    return pixels.isValid() ? QSizeF(pixels) : QSizeF();
}

QImage decode(const QTextDocument& document, const QTextImageFormat& format) {
    QImage image;
    image.loadFromData(data(document, format));
    return image;
}

QByteArray fileExtension(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QByteArray type = QImageReader::imageFormat(&buffer);
    // Folds the short names the reader may report into one name per format, so "jpg" becomes
    // "jpeg" and "tif" becomes "tiff".
    if (type == "jpg")
        type = "jpeg";
    if (type == "tif")
        type = "tiff";
    return type;
}

} // namespace quorvel::attachments
