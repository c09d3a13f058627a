/*
 * Switches the note's right panel among three pages (the tab panel, the live transcription area
 * and the start panel) following the workspace's panel state, and within the tab panel between
 * transcript and summary following the selected segment. showPage picks the page and always ends
 * in showTabContent, which reads the watched session's content and the workspace's editing state
 * to fill or swap the nested stacks. watchSession follows the store's selected session and
 * re-renders on its content changes. While the transcript is read-only, an event filter on the
 * editor's viewport turns clicks on speaker names into a rename dialog, and the context menu
 * offers a speaker choice per line. Both save the store only after a change succeeds, and the
 * attach methods plug in widgets built elsewhere after construction.
 */
#include "transcription/ui/TranscriptionPanelView.h"

#include "base/TextHelpers.h"
#include "base/ui/Appearance.h"
#include "notes/NoteStore.h"
#include "notes/NoteWorkspace.h"
#include "notes/SpeakerEdits.h"
#include "summary/ui/AISummaryTabView.h"
#include "transcription/ui/StartPanelView.h"
#include "transcription/ui/TranscriptionTabBar.h"

#include <QBoxLayout>
#include <QHelpEvent>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScopedValueRollback>
#include <QStackedWidget>
#include <QToolTip>
#include <QVBoxLayout>

namespace quorvel {

namespace {

// Builds the grey, wrapped, centred message shown when a tab has no content. It is created without
// a parent because adding it to a stacked widget reparents it.
QLabel* centredLabel(QWidget* parent, const QFont& font) {
    auto* label = new QLabel(parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setFont(font);
    label->setMargin(12);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, secondaryTextColor(pal));
    label->setPalette(pal);
    return label;
}

} // namespace

// Widgets created without a parent here are reparented when added to a layout or stack, so all of
// them end up owned by this panel.
TranscriptionPanelView::TranscriptionPanelView(NoteStore& store, NoteWorkspace& workspace, QWidget* parent)
    : QWidget(parent)
    , m_store(store)
    , m_workspace(workspace)
    , m_pages(new QStackedWidget(this))
    , m_tabPanel(new QWidget)
    , m_liveView(new QWidget)
    , m_startPanel(new StartPanelView(workspace))
    , m_tabBar(new TranscriptionTabBar)
    , m_tabContent(new QStackedWidget)
    , m_transcriptionPage(new QWidget)
    , m_transcriptionContent(new QStackedWidget)
    , m_noTranscription(centredLabel(nullptr, headlineFont()))
    , m_transcriptionEditor(new QPlainTextEdit)
    , m_summaryContent(new QStackedWidget)
    , m_summaryNeedsTranscription(centredLabel(nullptr, QApplication::font())) {
    setObjectName(QStringLiteral("transcriptionPanel"));
    setMinimumWidth(300);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pages);

    // Tab panel: tab bar over the content of the chosen tab.
    m_tabPanel->setObjectName(QStringLiteral("tabPanel"));
    auto* tabLayout = new QVBoxLayout(m_tabPanel);
    tabLayout->setContentsMargins(0, 0, 0, 0);
    tabLayout->setSpacing(0);
    tabLayout->addWidget(m_tabBar);
    tabLayout->addWidget(m_tabContent, 1);

    m_noTranscription->setObjectName(QStringLiteral("noTranscriptionLabel"));
    m_transcriptionEditor->setObjectName(QStringLiteral("transcriptionEditor"));
    m_transcriptionEditor->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_transcriptionEditor->setFrameShape(QFrame::NoFrame);
    m_transcriptionEditor->document()->setDocumentMargin(6);
    // Index 0 of the transcription stack is the empty message and index 1 the editor.
    // showTabContent picks between them by widget, not by index.
    m_transcriptionContent->addWidget(m_noTranscription);
    m_transcriptionContent->addWidget(m_transcriptionEditor);

    m_summaryNeedsTranscription->setObjectName(QStringLiteral("summaryNeedsTranscriptionLabel"));
    // Index 0 is the needs-transcription message and index 1 the summary slot. showTabContent
    // selects by these indices, so their order must stay.
    m_summaryContent->addWidget(m_summaryNeedsTranscription);
    // Replaced by the summary view when the window attaches it.
    m_summaryContent->addWidget(new QWidget);

    auto* transcriptionLayout = new QVBoxLayout(m_transcriptionPage);
    transcriptionLayout->setContentsMargins(0, 0, 0, 0);
    transcriptionLayout->setSpacing(0);
    transcriptionLayout->addWidget(m_transcriptionContent, 1);
    m_tabContent->addWidget(m_transcriptionPage);
    m_tabContent->addWidget(m_summaryContent);

    m_liveView->setObjectName(QStringLiteral("liveTranscriptionView"));
    // The text-background colour (white in a light scheme), so a dark scheme stays dark.
    m_liveView->setAutoFillBackground(true);
    m_liveView->setBackgroundRole(QPalette::Base);

    m_pages->addWidget(m_tabPanel);
    m_pages->addWidget(m_liveView);
    m_pages->addWidget(m_startPanel);

    // A tab click only asks the workspace to select a tab. The bar's highlight follows back
    // through selectedTranscriptionSegmentChanged and showTabContent.
    connect(m_tabBar, &TranscriptionTabBar::tabClicked, &m_workspace, &NoteWorkspace::selectTab);
    connect(&m_workspace, &NoteWorkspace::panelStateChanged, this, &TranscriptionPanelView::showPage);
    connect(&m_workspace, &NoteWorkspace::selectedTranscriptionSegmentChanged, this,
            &TranscriptionPanelView::showTabContent);
    connect(&m_workspace, &NoteWorkspace::editingChanged, this, &TranscriptionPanelView::showTabContent);
    // Re-renders only for text that differs from the editor's, such as a change made elsewhere. An
    // echo of the user's own typing compares equal, so the editor isn't reset and the caret stays
    // put.
    connect(&m_workspace, &NoteWorkspace::editableTranscriptionTextChanged, this, [this] {
        if (m_workspace.isEditingTranscription() &&
            m_transcriptionEditor->toPlainText() != m_workspace.editableTranscriptionText())
            showTabContent();
    });
    // m_updatingEditor is set while showTabContent calls setPlainText, so programmatic fills are
    // not written back as edits. Nothing is written when not editing.
    connect(m_transcriptionEditor, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_updatingEditor && m_workspace.isEditingTranscription())
            m_workspace.setEditableTranscriptionText(m_transcriptionEditor->toPlainText());
    });
    connect(&m_store, &NoteStore::selectedSessionChanged, this, &TranscriptionPanelView::watchSession);
    // A speaker's name renames on a click; a line's speaker changes from its context menu.
    m_transcriptionEditor->viewport()->installEventFilter(this);
    m_transcriptionEditor->viewport()->setMouseTracking(true);
    m_transcriptionEditor->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_transcriptionEditor, &QWidget::customContextMenuRequested, this,
            &TranscriptionPanelView::showTranscriptMenu);
    // Watching the current session already runs showPage; refresh then sets the localized texts
    // and shows the page again.
    watchSession(m_store.selectedSession());
    refresh();
}

// Returns a speaker only when the editor is read-only (not editing) and the point falls within a
// speaker name's columns in its block. The end is inclusive: with nameStart 0 and nameLength 5,
// columns 0 to 5 match, so the caret position just after the last letter counts.
std::optional<int> TranscriptionPanelView::speakerNameAt(const QPoint& position) const {
    if (!m_session || !m_transcriptionEditor->isReadOnly())
        return std::nullopt;
    const QTextCursor at = m_transcriptionEditor->cursorForPosition(position);
    const std::optional<SpeakerLabel> label = speakerLabelAt(*m_session, at.blockNumber());
    const int column = at.positionInBlock();
    if (!label || column < label->nameStart || column > label->nameStart + label->nameLength)
        return std::nullopt;
    return label->speaker;
}

// Only events on the editor's viewport are handled here; everything else goes to the base filter.
bool TranscriptionPanelView::eventFilter(QObject* watched, QEvent* event) {
    QWidget* viewport = m_transcriptionEditor->viewport();
    if (watched != viewport)
        return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // A left-button release over a name with no text selection opens the rename dialog and is
        // consumed, so the editor doesn't also handle it. A release ending a drag selection across
        // a name is left to the editor.
        const std::optional<int> speaker = speakerNameAt(mouse->position().toPoint());
        if (mouse->button() == Qt::LeftButton && speaker &&
            !m_transcriptionEditor->textCursor().hasSelection()) {
            renameSpeakerFromDialog(*speaker);
            return true;
        }
    } else if (event->type() == QEvent::MouseMove) {
        // A name that renames on a click looks clickable; elsewhere the editor's own cursor.
        const bool overName =
            speakerNameAt(static_cast<QMouseEvent*>(event)->position().toPoint()).has_value();
        // The editor's own shape is saved only on entering a name and restored only on leaving.
        // Repeated moves over one name therefore never overwrite the saved shape with the pointing
        // hand.
        if (overName && !m_overSpeakerName) {
            m_textCursorShape = viewport->cursor().shape();
            viewport->setCursor(Qt::PointingHandCursor);
        } else if (!overName && m_overSpeakerName) {
            viewport->setCursor(m_textCursorShape);
        }
        m_overSpeakerName = overName;
    } else if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        if (speakerNameAt(help->pos()))
            QToolTip::showText(help->globalPos(), localizedText(QStringLiteral("Click to rename")), viewport);
        else
            QToolTip::hideText();
        // Tooltip events on the viewport are always consumed; away from a name, any shown tooltip
        // is hidden.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Requires a watched session, which holds whenever speakerNameAt returned a speaker. The dialog is
// window-modal but opens without blocking, and it deletes itself on close.
void TranscriptionPanelView::renameSpeakerFromDialog(int speaker) {
    auto* dialog = new QInputDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(localizedText(QStringLiteral("Rename Speaker")));
    dialog->setLabelText(localizedText(QStringLiteral("Speaker Name")));
    dialog->setTextValue(m_session->transcript().speakerName(speaker));
    // The session is captured when the dialog opens, so a name chosen later goes to that session
    // even if another is selected meanwhile. Nothing happens if that session was destroyed, and
    // the store saves only when renameSpeaker reports a change.
    const QPointer<Session> session(m_session.data());
    connect(dialog, &QInputDialog::textValueSelected, this, [this, session, speaker](const QString& name) {
        if (session && renameSpeaker(*session, speaker, name))
            m_store.saveSessions();
    });
    dialog->open();
}

// Extends the editor's standard menu. position is relative to the viewport, as cursorForPosition
// expects, and mapToGlobal converts it at the end.
void TranscriptionPanelView::showTranscriptMenu(const QPoint& position) {
    QMenu* menu = m_transcriptionEditor->createStandardContextMenu(position);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const int block = m_transcriptionEditor->cursorForPosition(position).blockNumber();
    const std::optional<int> line =
        m_session && m_transcriptionEditor->isReadOnly() ? transcriptLineAt(*m_session, block) : std::nullopt;
    if (line && m_session->transcript().hasSpeakers()) {
        menu->addSeparator();
        QMenu* speakers = menu->addMenu(localizedText(QStringLiteral("Speaker")));
        const int count = speakerCount(*m_session);
        const int current = m_session->transcript().lines[*line].speaker;
        const QPointer<Session> session(m_session.data());
        // The known speakers and one new one.
        for (int speaker = 0; speaker <= std::min(count, 7); ++speaker) {
            QAction* action = speakers->addAction(m_session->transcript().speakerName(speaker));
            action->setCheckable(true);
            action->setChecked(speaker == current);
            // Each action captures the line index and the session as they were when the menu
            // opened. Saving follows only a change reported by setLineSpeaker.
            connect(action, &QAction::triggered, this, [this, session, line, speaker] {
                if (session && setLineSpeaker(*session, *line, speaker))
                    m_store.saveSessions();
            });
        }
    }
    menu->popup(m_transcriptionEditor->viewport()->mapToGlobal(position));
}

// Any current widget other than the first two counts as the start panel.
TranscriptionPanelView::Page TranscriptionPanelView::currentPage() const {
    if (m_pages->currentWidget() == m_tabPanel)
        return Page::tabPanel;
    if (m_pages->currentWidget() == m_liveView)
        return Page::liveView;
    return Page::startPanel;
}

// The start controls go just before the last item of the start panel's box layout, and are not
// added when that layout is not a box layout. The live view's layout is created here, so this
// expects to run once.
void TranscriptionPanelView::attachTranscription(QWidget* startControls, QWidget* liveView) {
    if (auto* layout = qobject_cast<QBoxLayout*>(m_startPanel->layout()))
        layout->insertWidget(layout->count() - 1, startControls);
    auto* live = new QVBoxLayout(m_liveView);
    live->setContentsMargins(0, 0, 0, 0);
    live->addWidget(liveView);
}

void TranscriptionPanelView::attachSummary(AISummaryTabView* summary) {
    // Inserting the summary at index 1 before removing the placeholder keeps the summary at index
    // 1, which is the index showTabContent selects when a transcription exists. The placeholder is
    // deleted later rather than at once.
    QWidget* placeholder = m_summaryContent->widget(1);
    m_summaryContent->insertWidget(1, summary);
    m_summaryContent->removeWidget(placeholder);
    placeholder->deleteLater();
    m_summaryView = summary;
    showTabContent();
}

void TranscriptionPanelView::attachPlayer(QWidget* player) {
    // The player goes below the transcription stack, which has stretch 1 and so takes the spare
    // height.
    m_transcriptionPage->layout()->addWidget(player);
}

// Re-reads each localized text, passes refresh on to the child views, then re-shows the page.
void TranscriptionPanelView::refresh() {
    m_noTranscription->setText(localizedText(QStringLiteral("No Transcription Content")));
    m_summaryNeedsTranscription->setText(
        localizedText(QStringLiteral("Please complete transcription first to generate AI summary")));
    m_tabBar->refresh();
    m_startPanel->refresh();
    if (m_summaryView)
        m_summaryView->refresh();
    showPage();
}

// Drops every connection from the previous session to this panel before switching, so its content
// changes no longer re-render the panel. With a null session nothing is watched and the tabs show
// empty content.
void TranscriptionPanelView::watchSession(const SessionPtr& session) {
    if (m_session)
        disconnect(m_session.data(), nullptr, this, nullptr);
    m_session = session;
    if (m_session) {
        connect(m_session.data(), &Session::transcriptionContentChanged, this,
                &TranscriptionPanelView::showTabContent);
        connect(m_session.data(), &Session::aiSummaryContentChanged, this,
                &TranscriptionPanelView::showTabContent);
    }
    showPage();
}

// The edit view takes precedence over the live view, and the start panel is the fallback when
// neither flag is set.
void TranscriptionPanelView::showPage() {
    if (m_workspace.showTranscriptionShowEditView())
        m_pages->setCurrentWidget(m_tabPanel);
    else if (m_workspace.showTranscriptionView())
        m_pages->setCurrentWidget(m_liveView);
    else
        m_pages->setCurrentWidget(m_startPanel);
    showTabContent();
}

// With no session the transcription is an empty string, so the empty message or the
// needs-transcription label shows.
void TranscriptionPanelView::showTabContent() {
    const TranscriptionViewSegment segment = m_workspace.selectedTranscriptionSegment();
    m_tabBar->setSelected(segment);
    const QString transcription = m_session ? m_session->transcriptionContent() : QString();
    if (segment == TranscriptionViewSegment::aiSummary) {
        m_tabContent->setCurrentWidget(m_summaryContent);
        // The summary slot (index 1) shows only when the session has transcription content; an
        // empty transcription shows the label at index 0.
        m_summaryContent->setCurrentIndex(transcription.isEmpty() ? 0 : 1);
        if (m_summaryView)
            m_summaryView->setSummaryContent(m_session ? m_session->aiSummaryContent() : QString());
        return;
    }
    m_tabContent->setCurrentWidget(m_transcriptionPage);
    if (transcription.isEmpty()) {
        m_transcriptionContent->setCurrentWidget(m_noTranscription);
        return;
    }
    m_transcriptionContent->setCurrentWidget(m_transcriptionEditor);
    const bool editing = m_workspace.isEditingTranscription();
    const QString shown =
        editing ? m_workspace.editableTranscriptionText() : decodeHTMLEntities(transcription);
    m_transcriptionEditor->setReadOnly(!editing);
    // Setting identical text would reset the caret, scroll and undo history, so the text is set
    // only when it differs. The guard stops the textChanged handler from writing this fill back,
    // and it restores the flag on leaving the scope.
    if (m_transcriptionEditor->toPlainText() != shown) {
        const QScopedValueRollback guard(m_updatingEditor, true);
        m_transcriptionEditor->setPlainText(shown);
    }
}

} // namespace quorvel
