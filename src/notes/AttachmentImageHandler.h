#pragma once

#include <QHash>
#include <QImage>
#include <QObject>
#include <QTextObjectInterface>

class QTextDocument;

namespace quorvel {

// Lays out and draws the image characters of a note body no wider than a limit, keeping their
// aspect ratio; the stored size stays as it is. The PDF export uses 468 pt, the editor the width
// of its page. Replaces the document's default image handling once installed.
class AttachmentImageHandler : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)

public:
    enum class Drawing {
        // The whole image every time (a PDF embeds it at full resolution).
        FullImage,
        // Decoded once at the size shown and kept (an editor repaints often).
        CachedAtShownSize,
    };

    // Installs a handler on the document's layout; the document owns it.
    static AttachmentImageHandler* install(QTextDocument& document, double maxWidth, Drawing drawing);

    double maxWidth() const { return m_maxWidth; }
    // Lays the document out again when the limit changes.
    void setMaxWidth(double maxWidth);

    // (w, h) when w fits, else (maxWidth, h × maxWidth / w); empty for an empty size.
    static QSizeF fittedSize(const QSizeF& size, double maxWidth);

    QSizeF intrinsicSize(QTextDocument* document, int position, const QTextFormat& format) override;
    void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* document, int position,
                    const QTextFormat& format) override;

private:
    AttachmentImageHandler(QTextDocument& document, double maxWidth, Drawing drawing);

    QTextDocument& m_document;
    double m_maxWidth;
    Drawing m_drawing;
    QHash<QString, QImage> m_shown;
};

} // namespace quorvel
