#include "notes/RichTextContext.h"

#include "notes/ParagraphLayout.h"
#include "notes/RichTextAttachments.h"

#include <QBuffer>
#include <QImage>
#include <QPointer>
#include <QTextBlock>
#include <QTextDocument>

namespace quorvel {
namespace {

bool hasRightToLeftLetter(QStringView text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        const QChar::Direction direction = QChar::direction(c);
        if (direction == QChar::DirR || direction == QChar::DirAL)
            return true;
    }
    return false;
}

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
    useParagraphLayout();
    m_snapshotter = std::make_unique<RichTextSnapshotter>(*m_document);
    fixTextDirectionWhileLeftToRight();
    connect(m_document.get(), &QTextDocument::contentsChange, this, &RichTextContext::onContentsChange);
    connect(m_document.get(), &QTextDocument::contentsChanged, this, [this] {
        if (!m_replacing)
            emit edited();
    });
    emit documentReplaced(m_document.get());
}

void RichTextContext::useParagraphLayout() {
    // Typing in a long note stays fast only with the paragraph layout; notes with structure it
    // does not draw keep Qt's.
    if (!ParagraphLayout::supports(*m_document))
        return;
    auto* layout = new ParagraphLayout(m_document.get());
    const QPointer<ParagraphLayout> guard(layout);
    // Queued: the layout is deleted by the switch and must not be inside its own change then.
    connect(
        layout, &ParagraphLayout::unsupportedContent, this,
        [this, guard] {
            if (guard && m_document && m_document->documentLayout() == guard)
                useQtLayout();
        },
        Qt::QueuedConnection);
    m_document->setDocumentLayout(layout);
}

void RichTextContext::useQtLayout() {
    // The image handler a view installed moves over to the new layout.
    QObject* images =
        dynamic_cast<QObject*>(m_document->documentLayout()->handlerForObject(QTextFormat::ImageObject));
    const bool wasReplacing = std::exchange(m_replacing, true);
    m_document->setDocumentLayout(nullptr);
    if (images)
        m_document->documentLayout()->registerHandler(QTextFormat::ImageObject, images);
    else
        m_document->documentLayout();
    m_replacing = wasReplacing;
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

void RichTextContext::fixTextDirectionWhileLeftToRight() {
    // With no right-to-left letter every paragraph resolves to left to right anyway, so fixing the
    // direction changes nothing on screen; snapshots keep recording the automatic direction.
    m_directionFixed = m_document->defaultTextOption().textDirection() == Qt::LayoutDirectionAuto &&
                       !hasRightToLeftLetter(m_document->toRawText());
    if (!m_directionFixed)
        return;
    QTextOption option = m_document->defaultTextOption();
    option.setTextDirection(Qt::LeftToRight);
    m_document->setDefaultTextOption(option);
    m_snapshotter->setStoredTextDirection(Qt::LayoutDirectionAuto);
}

void RichTextContext::onContentsChange(int from, int /*charsRemoved*/, int charsAdded) {
    if (!m_directionFixed || charsAdded <= 0)
        return;
    QTextCursor added(m_document.get());
    added.setPosition(from);
    added.setPosition(std::min(from + charsAdded, m_document->characterCount() - 1), QTextCursor::KeepAnchor);
    if (!hasRightToLeftLetter(added.selectedText()))
        return;
    // The first right-to-left letter: paragraphs find their own direction again (one full layout).
    m_directionFixed = false;
    QTextOption option = m_document->defaultTextOption();
    option.setTextDirection(Qt::LayoutDirectionAuto);
    m_document->setDefaultTextOption(option);
    m_snapshotter->setStoredTextDirection(std::nullopt);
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
