#include "notes/RichText.h"

#include <QTextDocument>

namespace quorvel {

RichText::RichText(std::unique_ptr<QTextDocument> document)
    : m_document(std::move(document)) {}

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

} // namespace quorvel
