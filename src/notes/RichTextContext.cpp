#include "notes/RichTextContext.h"

#include "notes/RichTextAttachments.h"

#include <QBuffer>
#include <QImage>
#include <QTextBlock>
#include <QTextDocument>

namespace quorvel {
namespace {

// Formats every reader of the stored form knows; anything else Qt reads is stored as PNG.
bool isPortableImageFormat(const QByteArray& type) {
    return type == "png" || type == "jpeg" || type == "gif" || type == "tiff" || type == "bmp";
}

} // namespace

RichTextContext::RichTextContext(QObject* parent)
    : QObject(parent) {
    adoptDocument(std::make_unique<QTextDocument>());
}

RichTextContext::~RichTextContext() = default;

void RichTextContext::adoptDocument(std::unique_ptr<QTextDocument> document) {
    if (m_document)
        disconnect(m_document.get(), nullptr, this, nullptr);
    m_snapshotter.reset();
    m_document = std::move(document);
    applyPresentation();
    m_document->setUndoRedoEnabled(true);
    m_document->clearUndoRedoStacks();
    m_cursor = QTextCursor(m_document.get());
    m_snapshotter = std::make_unique<RichTextSnapshotter>(*m_document);
    connect(m_document.get(), &QTextDocument::contentsChanged, this, [this] {
        if (!m_replacing)
            emit edited();
    });
    emit documentReplaced(m_document.get());
}

void RichTextContext::setPresentation(const QFont& defaultFont, double documentMargin) {
    m_defaultFont = defaultFont;
    m_documentMargin = documentMargin;
    applyPresentation();
}

void RichTextContext::applyPresentation() {
    // The margin is the root frame's format: changing it counts as a change of every paragraph.
    const bool wasReplacing = std::exchange(m_replacing, true);
    if (m_defaultFont)
        m_document->setDefaultFont(*m_defaultFont);
    if (m_documentMargin && m_document->documentMargin() != *m_documentMargin)
        m_document->setDocumentMargin(*m_documentMargin);
    m_replacing = wasReplacing;
}

RichText RichTextContext::attributedString() const {
    return snapshot().toRichText();
}

RichTextSnapshot RichTextContext::snapshot() const {
    return m_snapshotter->snapshot();
}

bool RichTextContext::isEmpty() const {
    return m_document->isEmpty();
}

void RichTextContext::setCursor(const QTextCursor& cursor) {
    if (cursor.document() == m_document.get())
        m_cursor = cursor;
}

void RichTextContext::setAttributedText(const RichText& text) {
    m_replacing = true;
    std::unique_ptr<QTextDocument> old = std::move(m_document);
    adoptDocument(text.cloneDocument());
    m_replacing = false;
    // The view lets go of the old document when it is told of the new one.
    old.reset();
}

bool RichTextContext::pasteImage(const QByteArray& data, int index, bool moveCursorAfter) {
    QByteArray bytes = data;
    QByteArray type = attachments::fileExtension(bytes);
    QSize pixels = attachments::imagePixelSize(bytes);
    if (!isPortableImageFormat(type) || !pixels.isValid()) {
        const QImage image = QImage::fromData(data);
        if (image.isNull())
            return false;
        bytes.clear();
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        pixels = image.size();
    }
    // Stored at its own size (one point per pixel); views draw it narrower where needed.
    const QTextImageFormat format = attachments::add(*m_document, bytes, QSizeF(pixels));
    QTextCursor cursor(m_document.get());
    cursor.setPosition(std::clamp(index, 0, m_document->characterCount() - 1));
    cursor.insertText(QString(QChar::ObjectReplacementCharacter), format);
    if (moveCursorAfter) {
        m_cursor.setPosition(cursor.position());
        emit cursorChanged();
    }
    return true;
}

QTextCharFormat RichTextContext::currentCharFormat() const {
    return m_cursor.charFormat();
}

Qt::Alignment RichTextContext::currentAlignment() const {
    return m_cursor.blockFormat().alignment();
}

void RichTextContext::mergeCharFormat(const QTextCharFormat& format) {
    // Without a selection the format applies to what is typed next.
    m_cursor.mergeCharFormat(format);
    emit cursorChanged();
}

void RichTextContext::mergeBlockFormat(const QTextBlockFormat& format) {
    m_cursor.mergeBlockFormat(format);
    emit cursorChanged();
}

void RichTextContext::toggleBold() {
    QTextCharFormat format;
    format.setFontWeight(currentCharFormat().fontWeight() >= QFont::DemiBold ? QFont::Normal : QFont::Bold);
    mergeCharFormat(format);
}

void RichTextContext::toggleItalic() {
    QTextCharFormat format;
    format.setFontItalic(!currentCharFormat().fontItalic());
    mergeCharFormat(format);
}

void RichTextContext::toggleUnderline() {
    QTextCharFormat format;
    format.setFontUnderline(!currentCharFormat().fontUnderline());
    mergeCharFormat(format);
}

void RichTextContext::toggleSuperscript() {
    QTextCharFormat format;
    format.setVerticalAlignment(currentCharFormat().verticalAlignment() == QTextCharFormat::AlignSuperScript
                                    ? QTextCharFormat::AlignNormal
                                    : QTextCharFormat::AlignSuperScript);
    mergeCharFormat(format);
}

void RichTextContext::toggleSubscript() {
    QTextCharFormat format;
    format.setVerticalAlignment(currentCharFormat().verticalAlignment() == QTextCharFormat::AlignSubScript
                                    ? QTextCharFormat::AlignNormal
                                    : QTextCharFormat::AlignSubScript);
    mergeCharFormat(format);
}

void RichTextContext::setTextColor(const QColor& color) {
    QTextCharFormat format;
    format.setForeground(color);
    mergeCharFormat(format);
}

void RichTextContext::setBackgroundColor(const QColor& color) {
    QTextCharFormat format;
    format.setBackground(color);
    mergeCharFormat(format);
}

void RichTextContext::setFontFamily(const QString& family) {
    QTextCharFormat format;
    format.setFontFamilies({family});
    mergeCharFormat(format);
}

void RichTextContext::setFontPointSize(double size) {
    if (size <= 0)
        return;
    QTextCharFormat format;
    format.setFontPointSize(size);
    mergeCharFormat(format);
}

void RichTextContext::setAlignment(Qt::Alignment alignment) {
    QTextBlockFormat format;
    format.setAlignment(alignment);
    mergeBlockFormat(format);
}

void RichTextContext::indent() {
    // Head indent and first-line indent move together.
    QTextBlockFormat format;
    format.setLeftMargin(m_cursor.blockFormat().leftMargin() + kIndentStep);
    mergeBlockFormat(format);
}

void RichTextContext::outdent() {
    QTextBlockFormat format;
    format.setLeftMargin(std::max(0.0, m_cursor.blockFormat().leftMargin() - kIndentStep));
    mergeBlockFormat(format);
}

} // namespace quorvel
