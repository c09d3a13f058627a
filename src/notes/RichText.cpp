#include "notes/RichText.h"

#include <QCoreApplication>
#include <QTextDocument>
#include <QTextFrame>

namespace quorvel {

RichText::RichText(std::unique_ptr<QTextDocument> document) {
    if (document) {
        // The root frame is made on first use; made now, reading the shared document from other
        // threads (cloning, serialising) never changes it.
        document->rootFrame();
        // Values travel between threads; the document belongs to the main thread wherever it
        // was built, so no thread ends up owning a document it has long left.
        if (QCoreApplication* app = QCoreApplication::instance(); app && document->thread() != app->thread())
            document->moveToThread(app->thread());
    }
    m_document = std::move(document);
}

RichText RichText::fromPlainText(const QString& text) {
    auto document = std::make_unique<QTextDocument>();
    document->setPlainText(text);
    return RichText(std::move(document));
}

bool RichText::isEmpty() const {
    return !m_document || m_document->isEmpty();
}

QString RichText::toPlainText() const {
    return m_document ? m_document->toPlainText() : QString();
}

std::unique_ptr<QTextDocument> RichText::cloneDocument() const {
    if (!m_document)
        return std::make_unique<QTextDocument>();
    return std::unique_ptr<QTextDocument>(m_document->clone());
}

RichText RichText::withStoredForm(const RichTextCodec* codec, QByteArray base64) const {
    RichText copy = *this;
    copy.m_storedForm = std::make_shared<const StoredForm>(StoredForm{codec, std::move(base64)});
    return copy;
}

std::optional<QByteArray> RichText::storedForm(const RichTextCodec* codec) const {
    if (m_storedForm && m_storedForm->codec == codec)
        return m_storedForm->base64;
    return std::nullopt;
}

std::optional<QByteArray> RichTextCodec::encodeBase64(const RichText& text) const {
    if (std::optional<QByteArray> stored = text.storedForm(this))
        return stored;
    if (const std::optional<QByteArray> encoded = encode(text))
        return encoded->toBase64();
    return std::nullopt;
}

} // namespace quorvel
