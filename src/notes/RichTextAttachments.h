#pragma once

#include <QByteArray>
#include <QSizeF>
#include <QString>
#include <QTextFormat>

class QTextDocument;
class QImage;

namespace quorvel {

// How a note body holds its images. Each image is one object character (U+FFFC) whose
// QTextImageFormat names a private "attachment:" resource; the resource is the image file's
// original bytes (a JPEG stays the same JPEG through every save). The format's width and height
// are the image's size in points, the size it is stored and printed at; editors may draw it
// smaller. The file name it had in its package travels along so a save keeps it.
namespace attachments {

inline constexpr int FileNameProperty = QTextFormat::UserProperty + 1;

// Registers the bytes with the document and returns the format of a character that shows them.
QTextImageFormat add(QTextDocument& document, const QByteArray& data, const QSizeF& sizeInPoints,
                     const QString& fileName = {});
// The same in two steps, for an image shown more than once: the resource name, then a character
// format for each place it appears.
QString addResource(QTextDocument& document, const QByteArray& data);
QTextImageFormat formatFor(const QString& resourceName, const QSizeF& sizeInPoints,
                           const QString& fileName = {});

bool isAttachment(const QTextFormat& format);
// The file bytes behind an image character; empty when the document has none for it.
QByteArray data(const QTextDocument& document, const QTextImageFormat& format);
// The size the image is stored at: the format's width and height, or the image's own pixel size
// where the format gives none.
QSizeF sizeInPoints(const QTextDocument& document, const QTextImageFormat& format);
// Pixel size read from the file's header (no full decode); empty when it is no image.
QSize imagePixelSize(const QByteArray& data);
// The whole image, decoded (empty when the bytes are no image Qt reads).
QImage decode(const QTextDocument& document, const QTextImageFormat& format);
// "png", "jpeg", "gif", "tiff", … from the bytes; empty when unknown.
QByteArray fileExtension(const QByteArray& data);

} // namespace attachments
} // namespace quorvel
