#include "notes/RichText.h"

#include <QCoreApplication>
#include <QSet>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFrame>
#include <QTextObject>
#include <QThread>
#include <QThreadPool>
#include <QUrl>

#include <algorithm>

namespace quorvel {
namespace {

// Characters above which freeing a body is worth a worker (a few milliseconds).
constexpr int kLongDocument = 100'000;

void releaseDocument(QTextDocument* document) {
    // Freeing a long body takes the window's thread several milliseconds when a commit replaces
    // it. A document holding nothing but its text objects (no layout, no handlers, no timers) is
    // free of its thread once moved off it, and goes to a worker.
    const QCoreApplication* app = QCoreApplication::instance();
    const QObjectList& children = document->children();
    const bool onlyTextObjects = std::all_of(children.cbegin(), children.cend(), [](const QObject* child) {
        return qobject_cast<const QTextObject*>(child) != nullptr;
    });
    if (app && QThread::currentThread() == app->thread() && document->thread() == app->thread() &&
        document->characterCount() > kLongDocument && onlyTextObjects) {
        document->moveToThread(nullptr);
        QThreadPool::globalInstance()->start([document] { delete document; });
        return;
    }
    delete document;
}

} // namespace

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
    m_document = std::shared_ptr<const QTextDocument>(document.release(), [](const QTextDocument* document) {
        releaseDocument(const_cast<QTextDocument*>(document));
    });
}

RichText RichText::fromPlainText(const QString& text) {
    auto document = std::make_unique<QTextDocument>();
    document->setPlainText(text);
    return RichText(std::move(document));
}

RichText RichText::snapshotOf(const QTextDocument& source) {
    auto copy = std::make_unique<QTextDocument>();
    copy->setUndoRedoEnabled(false);
    copy->setDefaultFont(source.defaultFont());
    copy->setDocumentMargin(source.documentMargin());
    copy->setIndentWidth(source.indentWidth());
    copy->setDefaultTextOption(source.defaultTextOption());
    if (!source.isEmpty()) {
        QTextCursor cursor(copy.get());
        cursor.insertFragment(QTextDocumentFragment(&source));
        // A fragment leaves out the formats of an empty first paragraph.
        cursor.movePosition(QTextCursor::Start);
        QTextBlockFormat first = source.begin().blockFormat();
        first.setObjectIndex(cursor.blockFormat().objectIndex());
        cursor.setBlockFormat(first);
        cursor.setBlockCharFormat(source.begin().charFormat());
    }
    // Resources are not part of a fragment: the images' bytes are carried over by name.
    const QList<QTextFormat> formats = source.allFormats();
    QSet<QString> names;
    for (const QTextFormat& format : formats)
        if (format.isImageFormat())
            names.insert(format.toImageFormat().name());
    for (const QString& name : std::as_const(names)) {
        const QUrl url(name);
        const QVariant data = source.resource(QTextDocument::ImageResource, url);
        if (data.isValid())
            copy->addResource(QTextDocument::ImageResource, url, data);
    }
    copy->setUndoRedoEnabled(true);
    return RichText(std::move(copy));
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
