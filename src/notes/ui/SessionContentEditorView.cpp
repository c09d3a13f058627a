#include "notes/ui/SessionContentEditorView.h"

#include "base/DebugLog.h"
#include "base/TextHelpers.h"
#include "notes/AttachmentImageHandler.h"
#include "notes/NoteStore.h"
#include "notes/NoteWorkspace.h"
#include "notes/RichTextContext.h"
#include "notes/SessionContentEditor.h"
#include "notes/ui/CustomRichTextFormatToolbar.h"

#include <QBuffer>
#include <QFile>
#include <QFileDialog>
#include <QImageReader>
#include <QLineEdit>
#include <QMimeData>
#include <QMimeDatabase>
#include <QScopedValueRollback>
#include <QShortcut>
#include <QTextDocument>
#include <QVBoxLayout>

namespace quorvel {

namespace {

QByteArray imageFileBytes(const QUrl& url) {
    if (!url.isLocalFile())
        return {};
    QFile file(url.toLocalFile());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool isImageFile(const QUrl& url) {
    return url.isLocalFile() &&
           QMimeDatabase().mimeTypeForFile(url.toLocalFile()).name().startsWith(QLatin1String("image/"));
}

} // namespace

RichTextEditorView::RichTextEditorView(QWidget* parent)
    : QTextEdit(parent) {
    setObjectName(QStringLiteral("noteBodyEditor"));
    setAcceptRichText(true);
    setMinimumHeight(200);
    setFrameShape(QFrame::NoFrame);
    setViewportMargins(0, 0, 0, 0);
    connect(this, &QTextEdit::cursorPositionChanged, this, [this] {
        if (m_context && !m_syncing)
            m_context->setCursor(textCursor());
    });
    connect(this, &QTextEdit::currentCharFormatChanged, this, [this] {
        if (m_context && !m_syncing)
            m_context->setCursor(textCursor());
    });
}

void RichTextEditorView::setContext(RichTextContext* context) {
    if (m_context)
        disconnect(m_context, nullptr, this, nullptr);
    m_context = context;
    if (!m_context) {
        // The context's document goes away with it; show an own empty one meanwhile.
        const QScopedValueRollback guard(m_syncing, true);
        m_images = nullptr;
        setDocument(&m_placeholder);
        return;
    }
    QFont font(QStringLiteral("Helvetica"));
    font.setPointSizeF(12);
    // Text container inset of 8 points.
    m_context->setPresentation(font, 8);
    connect(m_context, &RichTextContext::documentReplaced, this, &RichTextEditorView::showDocument);
    connect(m_context, &RichTextContext::cursorChanged, this, [this] {
        const QScopedValueRollback guard(m_syncing, true);
        setTextCursor(m_context->cursor());
    });
    showDocument(m_context->document());
}

double RichTextEditorView::imageWidthLimit() const {
    const double margin = document() ? document()->documentMargin() : 4;
    return std::max(40.0, viewport()->width() - 2 * margin);
}

void RichTextEditorView::showDocument(QTextDocument* document) {
    const QScopedValueRollback guard(m_syncing, true);
    setDocument(document);
    m_images = AttachmentImageHandler::install(*document, imageWidthLimit(),
                                               AttachmentImageHandler::Drawing::CachedAtShownSize);
    if (m_context)
        m_context->setCursor(textCursor());
}

void RichTextEditorView::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    if (m_images && m_images->parent() == document())
        m_images->setMaxWidth(imageWidthLimit());
}

bool RichTextEditorView::canInsertFromMimeData(const QMimeData* source) const {
    if (source->hasImage())
        return true;
    for (const QUrl& url : source->urls())
        if (isImageFile(url))
            return true;
    return QTextEdit::canInsertFromMimeData(source);
}

void RichTextEditorView::insertFromMimeData(const QMimeData* source) {
    if (!m_context)
        return;
    // Images become attachments of the note, whichever way they arrive.
    QList<QByteArray> images;
    for (const QUrl& url : source->urls())
        if (isImageFile(url))
            images.append(imageFileBytes(url));
    if (images.isEmpty() && source->hasImage()) {
        const QImage image = qvariant_cast<QImage>(source->imageData());
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!image.isNull() && image.save(&buffer, "PNG"))
            images.append(bytes);
    }
    if (images.isEmpty()) {
        // Text (also from HTML) keeps its formatting, but never references files by path.
        if (source->hasHtml() && !source->html().contains(QLatin1String("<img"), Qt::CaseInsensitive))
            QTextEdit::insertFromMimeData(source);
        else
            textCursor().insertText(source->text());
        return;
    }
    m_context->setCursor(textCursor());
    for (const QByteArray& bytes : std::as_const(images)) {
        QTextCursor cursor = textCursor();
        if (cursor.hasSelection())
            cursor.removeSelectedText();
        m_context->pasteImage(bytes, cursor.position(), true);
    }
}

SessionContentEditorView::SessionContentEditorView(NoteStore& store, NoteWorkspace& workspace,
                                                   QWidget* parent)
    : QWidget(parent)
    , m_store(store)
    , m_workspace(workspace)
    , m_commitDelayMs(SessionContentEditor::kDefaultCommitDelayMs)
    , m_maxCommitDelayMs(SessionContentEditor::kDefaultMaxCommitDelayMs)
    , m_title(new QLineEdit(this))
    , m_toolbar(new CustomRichTextFormatToolbar(this))
    , m_body(new RichTextEditorView(this)) {
    setObjectName(QStringLiteral("sessionEditor"));
    m_title->setObjectName(QStringLiteral("noteTitleField"));
    QFont titleFont = m_title->font();
    titleFont.setPixelSize(22);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_title->setFrame(false);
    m_title->setTextMargins(10, 0, 10, 0);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 10, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(m_title);
    layout->addWidget(m_toolbar);
    layout->addWidget(m_body, 1);

    connect(m_title, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (!m_loading)
            m_workspace.editTitle(m_session, text);
    });
    connect(m_toolbar, &CustomRichTextFormatToolbar::insertImageRequested, this,
            &SessionContentEditorView::chooseImage);
    auto shortcut = [this](QKeySequence keys, void (RichTextContext::*action)()) {
        auto* s = new QShortcut(keys, m_body, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
        connect(s, &QShortcut::activated, this, [this, action] {
            if (m_editor) {
                m_editor->context()->setCursor(m_body->textCursor());
                (m_editor->context()->*action)();
            }
        });
    };
    shortcut(QKeySequence::Bold, &RichTextContext::toggleBold);
    shortcut(QKeySequence::Italic, &RichTextContext::toggleItalic);
    shortcut(QKeySequence::Underline, &RichTextContext::toggleUnderline);
    connect(&m_store, &NoteStore::selectedSessionChanged, this, &SessionContentEditorView::load);
    connect(&m_store, &NoteStore::flushRequested, this, [this] {
        if (m_editor)
            m_editor->commitNow();
    });
    load(m_store.selectedSession());
    refresh();
}

SessionContentEditorView::~SessionContentEditorView() {
    // The editor stores what is not yet committed while the store is still there.
    m_editor.reset();
}

void SessionContentEditorView::refresh() {
    m_title->setPlaceholderText(localizedText(QStringLiteral("Untitled")));
    m_body->setPlaceholderText(localizedText(QStringLiteral("Start taking notes...")));
    m_toolbar->refresh();
}

void SessionContentEditorView::setCommitDelays(int pauseMilliseconds, int maxMilliseconds) {
    m_commitDelayMs = pauseMilliseconds;
    m_maxCommitDelayMs = maxMilliseconds;
    if (m_editor) {
        m_editor->setCommitDelay(m_commitDelayMs);
        m_editor->setMaxCommitDelay(m_maxCommitDelayMs);
    }
}

void SessionContentEditorView::load(const SessionPtr& session) {
    if (sameSession(session, m_session) && m_editor)
        return;
    if (m_session)
        disconnect(m_session.data(), nullptr, this, nullptr);
    // The old note's editor goes first: it stores an edit not yet committed.
    m_toolbar->setContext(nullptr);
    m_body->setContext(nullptr);
    m_editor.reset();
    m_session = session;
    const QScopedValueRollback guard(m_loading, true);
    setEnabled(bool(m_session));
    if (!m_session) {
        m_title->clear();
        return;
    }
    m_title->setText(m_session->title());
    m_editor = std::make_unique<SessionContentEditor>(
        m_session, [this] { m_store.saveSessions(); },
        [this](RichTextContext* context) { emit contextChanged(context); }, &m_store.richTextCodec());
    m_editor->setCommitDelay(m_commitDelayMs);
    m_editor->setMaxCommitDelay(m_maxCommitDelayMs);
    m_body->setContext(m_editor->context());
    m_toolbar->setContext(m_editor->context());
    m_editor->appear();
    // Others change the title too (a finished recording names an untitled note).
    connect(m_session.data(), &Session::titleChanged, this, &SessionContentEditorView::showTitle);
}

void SessionContentEditorView::showTitle() {
    if (!m_session || m_title->text() == m_session->title())
        return;
    const QScopedValueRollback guard(m_loading, true);
    m_title->setText(m_session->title());
}

void SessionContentEditorView::chooseImage() {
    QStringList patterns;
    for (const QByteArray& format : QImageReader::supportedImageFormats())
        patterns << QStringLiteral("*.") + QString::fromLatin1(format);
    auto* dialog = new QFileDialog(this, localizedText(QStringLiteral("Insert Image")));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(QStringLiteral("Images (%1)").arg(patterns.join(u' ')));
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) {
        if (path.isEmpty()) {
            debugLog(QStringLiteral("No image URL selected"));
            return;
        }
        if (m_editor) {
            m_editor->context()->setCursor(m_body->textCursor());
            m_editor->insertImage(path);
        }
    });
    connect(dialog, &QFileDialog::rejected, this, [] { debugLog(QStringLiteral("No image URL selected")); });
    dialog->open();
}

} // namespace quorvel
