/*
 * Sizes and paints the image objects of a QTextDocument, scaled down to a width limit. install
 * makes the handler a child of the document and registers it with the layout. The layout then
 * calls intrinsicSize to place each image and drawObject to paint it. setMaxWidth forces a
 * relayout. In CachedAtShownSize mode, drawObject keeps one decoded image per image name.
 */
#include "notes/AttachmentImageHandler.h"

#include "notes/RichTextAttachments.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QTextDocument>

namespace quorvel {

AttachmentImageHandler::AttachmentImageHandler(QTextDocument& document, double maxWidth, Drawing drawing)
    : QObject(&document)
    , m_document(document)
    , m_maxWidth(maxWidth)
    , m_drawing(drawing) {}

// The QObject parent is the document, so the handler is deleted together with it.
AttachmentImageHandler* AttachmentImageHandler::install(QTextDocument& document, double maxWidth,
                                                        Drawing drawing) {
    auto* handler = new AttachmentImageHandler(document, maxWidth, drawing);
    document.documentLayout()->registerHandler(QTextFormat::ImageObject, handler);
    return handler;
}

void AttachmentImageHandler::setMaxWidth(double maxWidth) {
    // qFuzzyCompare skips the relayout for a width that differs only by rounding noise.
    if (qFuzzyCompare(maxWidth, m_maxWidth))
        return;
    m_maxWidth = maxWidth;
    // Only the layout changes, not the text: no contents-changed signal, nothing to undo.
    m_document.markContentsDirty(0, m_document.characterCount());
}

// For example, an 800 × 600 image with a limit of 400 becomes 400 × 300. A limit of zero or less
// means no limit.
QSizeF AttachmentImageHandler::fittedSize(const QSizeF& size, double maxWidth) {
    if (size.width() <= 0 || size.height() <= 0)
        return {};
    if (maxWidth <= 0 || size.width() <= maxWidth)
        return size;
    return {maxWidth, size.height() * maxWidth / size.width()};
}

QSizeF AttachmentImageHandler::intrinsicSize(QTextDocument* document, int, const QTextFormat& format) {
    return fittedSize(attachments::sizeInPoints(*document, format.toImageFormat()), m_maxWidth);
}

void AttachmentImageHandler::drawObject(QPainter* painter, const QRectF& rect, QTextDocument* document, int,
                                        const QTextFormat& format) {
    const QTextImageFormat image = format.toImageFormat();
    if (m_drawing == Drawing::FullImage) {
        const QImage full = attachments::decode(*document, image);
        if (!full.isNull()) {
            painter->save();
            painter->setRenderHint(QPainter::SmoothPixmapTransform);
            painter->drawImage(rect, full);
            painter->restore();
        }
        return;
    }
    // For example, a 200 × 150 rect on a device with ratio 2 is decoded at 400 × 300 pixels.
    // Without a device the ratio is 1.
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QSize pixels = (rect.size() * ratio).toSize();
    // One decoded copy per image, at the size it is shown now.
    auto it = m_shown.find(image.name());
    // An existing, non-null entry is decoded again when the shown pixel size differs, for example
    // after setMaxWidth.
    if (it == m_shown.end() || (it->size() != pixels && !it->isNull())) {
        // Decoding straight at the shown size keeps a large photo cheap to show.
        QBuffer buffer;
        buffer.setData(attachments::data(*document, image));
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        reader.setScaledSize(pixels);
        QImage shown = reader.read();
        shown.setDevicePixelRatio(ratio);
        // insert replaces the earlier size stored for the same name, so the cache holds one image
        // per name.
        it = m_shown.insert(image.name(), shown);
    }
    if (!it->isNull())
        painter->drawImage(rect, *it);
}

} // namespace quorvel
