/*
 * Ties a note's SessionContentEditor to the widgets that show it. RichTextEditorView is a
 * QTextEdit that shows a RichTextContext's document and sends typing, clicks, shortcuts and pastes
 * through that context after copying its own cursor into it; the m_syncing flag stops cursor
 * updates from echoing back. SessionContentEditorView owns one SessionContentEditor per selected
 * note. On each selection change in the store it detaches the body and toolbar, destroys the old
 * editor, builds a new one and attaches both widgets to its context. Title edits go to the
 * workspace, and the store's flush request commits the current editor at once.
 */
#include "notes/ui/SessionContentEditorView.h"

#include "base/DebugLog.h"
#include "base/TextHelpers.h"
#include "notes/AttachmentImageHandler.h"
#include "notes/NoteStore.h"
#include "notes/NoteWorkspace.h"
#include "notes/RichTextClipboard.h"
#include "notes/RichTextContext.h"
#include "notes/SessionContentEditor.h"
#include "notes/ui/CustomRichTextFormatToolbar.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImageReader>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>

namespace quorvel {

RichTextEditorView::RichTextEditorView(QWidget* parent)
    : QTextEdit(parent) {
    setObjectName(QStringLiteral("noteBodyEditor"));
    setAcceptRichText(true);
    setMinimumHeight(200);
    setFrameShape(QFrame::NoFrame);
    setViewportMargins(0, 0, 0, 0);
    // Every cursor move the user makes is copied into the context; while m_syncing is set the move
    // came from the context itself, so copying it back is skipped.
    connect(this, &QTextEdit::cursorPositionChanged, this, [this] {
        if (m_context && !m_syncing)
            m_context->setCursor(textCursor());
    });
    // The character format can change without the position moving, so this signal copies the
    // cursor too.
    connect(this, &QTextEdit::currentCharFormatChanged, this, [this] {
        if (m_context && !m_syncing)
            m_context->setCursor(textCursor());
    });
}

void RichTextEditorView::setContext(RichTextContext* context) {
    // Signals from the previous context are dropped so its document swaps and cursor moves stop
    // reaching this view.
    if (m_context)
        disconnect(m_context, nullptr, this, nullptr);
    m_context = context;
    if (!m_context) {
        // The context's document goes away with it; show an own empty one meanwhile.
        const QScopedValueRollback guard(m_syncing, true);
        // m_images belongs to the old document, so it is forgotten before the placeholder is
        // shown, and resizeEvent then has no handler to resize.
        m_images = nullptr;
        setDocument(&m_placeholder);
        return;
    }
    // Presentation is set on the context before its document is shown here.
    QFont font(QStringLiteral("Helvetica"));
    font.setPointSizeF(12);
    // Text container inset of 8 points.
    m_context->setPresentation(font, 8);
    connect(m_context, &RichTextContext::documentReplaced, this, &RichTextEditorView::showDocument);
    connect(m_context, &RichTextContext::cursorChanged, this, [this] {
        // The guard stops the cursorPositionChanged handler from sending this cursor straight back
        // to the context.
        const QScopedValueRollback guard(m_syncing, true);
        setTextCursor(m_context->cursor());
    });
    // The current document is shown at once; later replacements arrive through documentReplaced.
    showDocument(m_context->document());
}

double RichTextEditorView::imageWidthLimit() const {
    // Images may use the viewport width less the document margin on both sides, with 4 as the
    // margin when there is no document and never under 40: a 300-wide viewport with margin 4 gives
    // 292, and a 40-wide one gives 40 rather than 32.
    const double margin = document() ? document()->documentMargin() : 4;
    return std::max(40.0, viewport()->width() - 2 * margin);
}

void RichTextEditorView::showDocument(QTextDocument* document) {
    const QScopedValueRollback guard(m_syncing, true);
    // Each shown document gets its own image handler sized to the current viewport, and the view's
    // cursor on the new document is then handed to the context.
    setDocument(document);
    m_images = AttachmentImageHandler::install(*document, imageWidthLimit(),
                                               AttachmentImageHandler::Drawing::CachedAtShownSize);
    if (m_context)
        m_context->setCursor(textCursor());
}

void RichTextEditorView::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    // The handler is resized only while its parent is still the shown document, not after the view
    // has moved to another one.
    if (m_images && m_images->parent() == document())
        m_images->setMaxWidth(imageWidthLimit());
}

void RichTextEditorView::keyPressEvent(QKeyEvent* event) {
    // Without a context, or when read-only, keys take the plain QTextEdit path.
    if (!m_context || isReadOnly()) {
        QTextEdit::keyPressEvent(event);
        return;
    }
    // The keypad flag is masked out so keys from the number pad compare like the main ones.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    // Tab and Shift+Tab nest list items; elsewhere Tab is a tab character.
    if ((event->key() == Qt::Key_Tab && mods == Qt::NoModifier) ||
        (event->key() == Qt::Key_Backtab && (mods == Qt::ShiftModifier || mods == Qt::NoModifier))) {
        // The context works on its own cursor, so the view's is copied in first. Backtab is taken
        // with or without Shift reported. When changeListLevel returns false the key falls through
        // to QTextEdit, which inserts a tab.
        m_context->setCursor(textCursor());
        if (m_context->changeListLevel(event->key() == Qt::Key_Tab ? 1 : -1)) {
            event->accept();
            return;
        }
    }
    // The space is typed first, so applyListShortcut sees the text including it; Ctrl, Alt or Meta
    // with Space skip the shortcut.
    QTextEdit::keyPressEvent(event);
    if (event->key() == Qt::Key_Space &&
        !(mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        m_context->setCursor(textCursor());
        m_context->applyListShortcut();
    }
}

void RichTextEditorView::mousePressEvent(QMouseEvent* event) {
    // A click on a task's box ticks it.
    if (m_context && event->button() == Qt::LeftButton && !isReadOnly()) {
        // The click point is in viewport coordinates; adding the scroll offsets turns it into
        // document coordinates.
        const QPointF at =
            event->position() + QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value());
        const QTextBlock task = document()->documentLayout()->blockWithMarkerAt(at);
        if (task.isValid() && task.blockFormat().marker() != QTextBlockFormat::MarkerType::NoMarker) {
            // Only a block with a marker is toggled, found by its document position, and the event
            // stops here so the click does not also move the cursor.
            m_context->toggleTask(task.position());
            event->accept();
            return;
        }
    }
    QTextEdit::mousePressEvent(event);
}

QMimeData* RichTextEditorView::createMimeDataFromSelection() const {
    // QTextEdit takes ownership of the returned mime data, hence the release from the unique
    // pointer.
    return richclipboard::mimeDataForSelection(textCursor()).release();
}

bool RichTextEditorView::canInsertFromMimeData(const QMimeData* source) const {
    // A null source is refused before richclipboard::canPaste inspects it.
    return source && richclipboard::canPaste(*source);
}

void RichTextEditorView::insertFromMimeData(const QMimeData* source) {
    if (!m_context || !source)
        return;
    // The paste works at the context's cursor, so that cursor is synced from the view first; the
    // view then scrolls to where the paste ended.
    m_context->setCursor(textCursor());
    richclipboard::paste(*m_context, *source);
    ensureCursorVisible();
}

void RichTextEditorView::pastePlainText() {
    const QMimeData* source = QGuiApplication::clipboard()->mimeData();
    // Unlike insertFromMimeData, this also checks read-only, since the shortcut calls it directly.
    if (!m_context || !source || isReadOnly())
        return;
    m_context->setCursor(textCursor());
    richclipboard::paste(*m_context, *source, richclipboard::PasteMode::plainText);
    ensureCursorVisible();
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

    // Only user edits reach the workspace; m_loading is set while load or showTitle fill the
    // field.
    connect(m_title, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (!m_loading)
            m_workspace.editTitle(m_session, text);
    });
    // Enter ends the title: writing goes on in the body. Tab goes the same way, then to the toolbar.
    connect(m_title, &QLineEdit::returnPressed, m_body, [this] { m_body->setFocus(Qt::TabFocusReason); });
    setTabOrder(m_title, m_body);
    setTabOrder(m_body, m_toolbar);
    connect(m_toolbar, &CustomRichTextFormatToolbar::insertImageRequested, this,
            &SessionContentEditorView::chooseImage);
    // Each shortcut covers the body and its children. It syncs the cursor, then runs a
    // RichTextContext member on the current editor's context; with no note loaded it does nothing.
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
    // Plain paste is limited to the body itself and calls the body's own handler.
    auto* plainPaste = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V), m_body, nullptr, nullptr,
                                     Qt::WidgetShortcut);
    connect(plainPaste, &QShortcut::activated, m_body, &RichTextEditorView::pastePlainText);
    // Selection changes load the new note; the flush request commits pending edits without waiting
    // for the delay.
    connect(&m_store, &NoteStore::selectedSessionChanged, this, &SessionContentEditorView::load);
    connect(&m_store, &NoteStore::flushRequested, this, [this] {
        if (m_editor)
            m_editor->commitNow();
    });
    // The note already selected when this view is built is loaded at once.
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
    // The values are stored so editors made by later loads get them; the current editor, if any,
    // is updated now.
    m_commitDelayMs = pauseMilliseconds;
    m_maxCommitDelayMs = maxMilliseconds;
    if (m_editor) {
        m_editor->setCommitDelay(m_commitDelayMs);
        m_editor->setMaxCommitDelay(m_maxCommitDelayMs);
    }
}

void SessionContentEditorView::load(const SessionPtr& session) {
    // Reselecting the shown note keeps its editor; with no editor yet, such as after an empty
    // selection, loading goes on.
    if (sameSession(session, m_session) && m_editor)
        return;
    // Only the previous note's titleChanged connection is cut.
    if (m_session)
        disconnect(m_session.data(), nullptr, this, nullptr);
    // The old note's editor goes first: it stores an edit not yet committed.
    m_toolbar->setContext(nullptr);
    // Both widgets drop the context before the editor that holds it is destroyed, so neither keeps
    // a pointer into a freed editor.
    m_body->setContext(nullptr);
    m_editor.reset();
    m_session = session;
    // m_loading stays set until load returns, which covers the title's setText.
    const QScopedValueRollback guard(m_loading, true);
    // With no note the whole view is disabled and the title emptied.
    setEnabled(bool(m_session));
    if (!m_session) {
        m_title->clear();
        return;
    }
    m_title->setText(m_session->title());
    // The editor saves through the store, reports its context through contextChanged and uses the
    // store's rich text codec.
    m_editor = std::make_unique<SessionContentEditor>(
        m_session, [this] { m_store.saveSessions(); },
        [this](RichTextContext* context) { emit contextChanged(context); }, &m_store.richTextCodec());
    // The stored delays are applied to each new editor.
    m_editor->setCommitDelay(m_commitDelayMs);
    m_editor->setMaxCommitDelay(m_maxCommitDelayMs);
    m_body->setContext(m_editor->context());
    m_toolbar->setContext(m_editor->context());
    // appear runs only after body and toolbar are attached to the editor's context.
    m_editor->appear();
    // Others change the title too (a finished recording names an untitled note).
    connect(m_session.data(), &Session::titleChanged, this, &SessionContentEditorView::showTitle);
}

void SessionContentEditorView::showTitle() {
    // A titleChanged carrying the field's current text leaves the field alone, since setText would
    // move its cursor to the end.
    if (!m_session || m_title->text() == m_session->title())
        return;
    const QScopedValueRollback guard(m_loading, true);
    m_title->setText(m_session->title());
}

void SessionContentEditorView::chooseImage() {
    // Each format the image reader supports becomes a pattern, so png gives *.png and the filter
    // reads Images (*.png *.jpg ...).
    QStringList patterns;
    for (const QByteArray& format : QImageReader::supportedImageFormats())
        patterns << QStringLiteral("*.") + QString::fromLatin1(format);
    auto* dialog = new QFileDialog(this, localizedText(QStringLiteral("Insert Image")));
    // The dialog deletes itself when closed; open shows it without blocking, and the result
    // arrives through fileSelected or rejected.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(QStringLiteral("Images (%1)").arg(patterns.join(u' ')));
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) {
        if (path.isEmpty()) {
            debugLog(QStringLiteral("No image URL selected"));
            return;
        }
        // The image goes into whichever editor is current when the file is chosen, at the body's
        // cursor; with no note loaded by then, the path is ignored.
        if (m_editor) {
            m_editor->context()->setCursor(m_body->textCursor());
            m_editor->insertImage(path);
        }
    });
    connect(dialog, &QFileDialog::rejected, this, [] { debugLog(QStringLiteral("No image URL selected")); });
    dialog->open();
}

} // namespace quorvel
