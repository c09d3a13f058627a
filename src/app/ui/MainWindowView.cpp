/*
 * Builds and runs the main window of the signed-in workspace: a sidebar with search, the note list
 * and the profile summary beside a stack that shows either a placeholder or the selected note's
 * editor with its transcription panel, all under a storage notice bar and a toolbar. The state
 * object supplies every store, and the view only reacts to their signals: a selection change
 * rewires watchSession, workspace changes refresh the toolbar, and flags on the workspace and the
 * state open or close the delete and error alerts. The constructor must build the toolbar before
 * retranslate and watchSession touch its actions. Closing the window waits for the notes to be
 * saved, or for the user to give up or cancel.
 */
#include "app/ui/MainWindowView.h"
#include "app/ui/StorageNoticeBar.h"
#include "base/SettingsStore.h"

#include "accounts/ui/ProfileSummaryView.h"
#include "app/MainContentViewMacOS.h"
#include "base/TextHelpers.h"
#include "base/ui/SymbolIcon.h"
#include "notes/ExportService.h"
#include "notes/NoteStore.h"
#include "notes/NoteWorkspace.h"
#include "notes/SessionContentEditor.h"
#include "notes/ui/ExportDialogs.h"
#include "notes/ui/NoteListView.h"
#include "notes/ui/NotePlaceholderView.h"
#include "notes/ui/SessionContentEditorView.h"
#include "recordings/ui/RecordingExportDialogs.h"
#include "recordings/ui/RecordingPlayerView.h"
#include "search/ui/NoteFindBar.h"
#include "search/ui/NoteSearchView.h"
#include "search/ui/SearchHighlight.h"
#include "summary/MarkdownDocument.h"
#include "summary/ui/AISummaryTabView.h"
#include "transcription/ui/TranscriptionControlsView.h"
#include "transcription/ui/TranscriptionPanelView.h"
#include "transcription/ui/TranscriptionSettingsSheet.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvel {

namespace {

// A one-pixel plain line in gray at 40% opacity, set through WindowText, the role a plain QFrame
// line is painted in; the caller's layout places it.
QFrame* divider(Qt::Orientation orientation, QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(orientation == Qt::Horizontal ? QFrame::HLine : QFrame::VLine);
    line->setFrameShadow(QFrame::Plain);
    line->setLineWidth(1);
    QPalette pal = line->palette();
    QColor color(Qt::gray);
    color.setAlphaF(0.4f);
    pal.setColor(QPalette::WindowText, color);
    line->setPalette(pal);
    return line;
}

// Style sheets for the two editing buttons: a flat gray one for Cancel and a filled one with white
// text for Save, turned into QStrings with fromLatin1 where they are applied.
const char* editButtonStyle = "QPushButton { padding: 6px 12px; border: none; border-radius: 6px;"
                              " background: rgba(128, 128, 128, 0.2); }";
const char* saveButtonStyle = "QPushButton { padding: 6px 12px; border: none; border-radius: 6px;"
                              " background: rgb(0, 122, 255); color: white; }";

// A long run without spaces (a file path, an address) cannot wrap and would be cut off at the
// alert's edge: zero-width spaces after its separators let it break there.
QString breakableText(const QString& message) {
    // Example: fifty letters then "/" give no break at the 40th letter, since it is no separator;
    // at the slash the run is 51, so a break goes right after it. Eighty letters without any
    // separator get one after the 80th.
    constexpr qsizetype kLongestRun = 40;
    QString out;
    // About one extra character per eight for the inserted breaks; only a capacity hint, so more
    // breaks still append.
    out.reserve(message.size() + message.size() / 8);
    qsizetype run = 0;
    for (const QChar c : message) {
        out.append(c);
        // A space resets the count because the label can already wrap there.
        run = c.isSpace() ? 0 : run + 1;
        // The break follows the separator, so the separator ends the first line and the rest
        // starts the next.
        if (run >= kLongestRun && (c == u'/' || c == u'\\' || c == u'_' || c == u'-' || c == u'.')) {
            out.append(QChar(0x200B));
            run = 0;
        } else if (run >= 2 * kLongestRun) {
            out.append(QChar(0x200B)); // no separator at all: break anyway rather than clip
            run = 0;
        }
    }
    return out;
}

// Messages can carry a server's text: always shown as plain text, never interpreted as markup.
void setAlertMessage(QMessageBox* box, const QString& message) {
    // The message goes in the informative text, under the bold title in the main text;
    // syncErrorAlert calls this again to replace the text of an open alert.
    box->setInformativeText(breakableText(message));
    // Found by Qt's own object name for that label; when no such child exists the format step is
    // skipped.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
}

// A window-modal alert: the title in bold over the message, wide enough not to wrap short texts.
QMessageBox* makeAlert(QWidget* parent, const QString& name, const QString& title, const QString& message) {
    // Deleted when closed, so callers keep no ownership; each alert is made anew for each time it
    // is shown.
    auto* box = new QMessageBox(parent);
    box->setObjectName(name);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal and shown with open(), so only this window is blocked and the answer arrives
    // through the finished signal, not a return value.
    box->setWindowModality(Qt::WindowModal);
    box->setWindowTitle(title);
    box->setTextFormat(Qt::RichText);
    // The title is escaped before it is wrapped in bold, so markup characters in a translation
    // show as typed.
    box->setText(QStringLiteral("<b>%1</b>").arg(title.toHtmlEscaped()));
    setAlertMessage(box, message);
    box->setStyleSheet(
        QStringLiteral("QLabel#qt_msgbox_label, QLabel#qt_msgbox_informativelabel { min-width: 260px; }"));
    return box;
}

} // namespace

// Widgets made here without a parent get one when they are added to layouts, the stack or the
// splitter below. The note list, search and other views take a function for the locale, so they
// read the current one at each call rather than one fixed at construction.
MainWindowView::MainWindowView(MainContentViewMacOS& state, AuthenticationManager* account, QWidget* parent)
    : QMainWindow(parent)
    , m_state(state)
    , m_split(new QSplitter(Qt::Horizontal, this))
    , m_noteList(new NoteListView(state.notes(), [&state] { return state.locale(); }))
    , m_profileSummary(new ProfileSummaryView(account))
    , m_detail(new QStackedWidget)
    , m_placeholder(new NotePlaceholderView(state.notes()))
    , m_noteDetail(new QWidget)
    , m_editor(new SessionContentEditorView(state.notes(), state.workspace()))
    , m_transcriptionPanel(new TranscriptionPanelView(state.notes(), state.workspace())) {
    setObjectName(QStringLiteral("mainWindow"));
    // The editor's 650 and the panel's 300 minimum widths, plus the sidebar, must fit inside this
    // minimum.
    setMinimumSize(1200, 700);
    setWindowTitle(QApplication::applicationDisplayName());

    auto* sidebar = new QWidget;
    sidebar->setObjectName(QStringLiteral("sidebar"));
    auto* sidebarLayout = new QVBoxLayout(sidebar);
    sidebarLayout->setContentsMargins(0, 0, 0, 0);
    sidebarLayout->setSpacing(0);
    // The search view wraps the note list and takes stretch 1, so the list fills the sidebar's
    // height above the profile row.
    m_search = new NoteSearchView(state.search(), m_noteList, [&state] { return state.locale(); });
    sidebarLayout->addWidget(m_search, 1);
    sidebarLayout->addWidget(divider(Qt::Horizontal, sidebar));
    auto* profileRow = new QWidget;
    auto* profileLayout = new QVBoxLayout(profileRow);
    profileLayout->setContentsMargins(8, 8, 8, 8);
    profileLayout->addWidget(m_profileSummary);
    sidebarLayout->addWidget(profileRow);

    m_editor->setMinimumWidth(650);
    // The state always knows which editor context is active; export reads it as
    // currentEditorContext.
    connect(m_editor, &SessionContentEditorView::contextChanged, this,
            [this](QObject* context) { m_state.setCurrentEditorContext(context); });
    // Read once now, because the signal only reports later changes.
    if (m_editor->editor())
        m_state.setCurrentEditorContext(m_editor->editor()->context());
    auto* detailLayout = new QHBoxLayout(m_noteDetail);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->setSpacing(0);
    // Find in this note sits over the note's editor.
    auto* editorColumn = new QWidget(m_noteDetail);
    auto* editorLayout = new QVBoxLayout(editorColumn);
    editorLayout->setContentsMargins(0, 0, 0, 0);
    editorLayout->setSpacing(0);
    // The find bar sits in the editor's own column, so it spans the editor's width and not the
    // transcription panel's.
    m_findBar = new NoteFindBar(m_editor->body(), 300, editorColumn);
    editorLayout->addWidget(m_findBar);
    editorLayout->addWidget(m_editor, 1);
    detailLayout->addWidget(editorColumn, 1);
    detailLayout->addWidget(divider(Qt::Vertical, m_noteDetail));
    // Stretch 0 keeps the panel at its size while the editor column, with stretch 1, takes any
    // extra width.
    detailLayout->addWidget(m_transcriptionPanel, 0);
    m_transcriptionPanel->setMinimumWidth(300);
    // A factory, called three times, so each view gets its own TranscriptionParts; the lambdas
    // inside capture the state by reference and read it when called, so the state must outlive
    // these views.
    const auto parts = [&state] {
        return TranscriptionParts{state.transcription(),
                                  state.transcriptionSettings(),
                                  state.live(),
                                  state.models(),
                                  state.fileImport(),
                                  state.workspace(),
                                  [&state] { return state.isRecordMode(); },
                                  [&state] { return state.notes().selectedSession(); },
                                  [&state](const QString& language) { state.handleLanguageChange(language); },
                                  [&state](bool enabled) { state.setEnableTranslation(enabled); },
                                  [&state] { return state.beginImport(); },
                                  &state.translationManager(),
                                  [&state] { return state.recordingsBytes(); }};
    };
    // The start controls and the live view both go into the panel; the live view's settings
    // request opens the same sheet as the toolbar button.
    m_startControls = new StartControlsView(parts());
    m_liveView = new LiveTranscriptionView(parts());
    m_transcriptionPanel->attachTranscription(m_startControls, m_liveView);
    // The sheet is parented to this window and is only shown through openTranscriptionSettings.
    m_settingsSheet = new TranscriptionSettingsSheet(parts(), this);
    connect(m_liveView, &LiveTranscriptionView::settingsRequested, this,
            &MainWindowView::openTranscriptionSettings);
    m_transcriptionPanel->attachSummary(new AISummaryTabView(state.summary()));
    m_transcriptionPanel->attachPlayer(
        new RecordingPlayerView(state.player(), m_transcriptionPanel->transcriptionEditor()));

    // Placeholder first, note detail second; updateDetail chooses by widget, not by index.
    m_detail->addWidget(m_placeholder);
    m_detail->addWidget(m_noteDetail);

    m_split->addWidget(sidebar);
    m_split->addWidget(m_detail);
    // Panes cannot be dragged to zero width, and resizing goes to the detail; 260 plus 940 is the
    // window's minimum width of 1200.
    m_split->setChildrenCollapsible(false);
    m_split->setStretchFactor(0, 0);
    m_split->setStretchFactor(1, 1);
    m_split->setSizes({260, 940});
    // The storage notice sits above everything so a failed save cannot go unnoticed.
    auto* central = new QWidget(this);
    auto* centralLayout = new QVBoxLayout(central);
    centralLayout->setContentsMargins(0, 0, 0, 0);
    centralLayout->setSpacing(0);
    m_storageNotice = new StorageNoticeBar(m_state.notes(), m_state.settings(), central);
    centralLayout->addWidget(m_storageNotice);
    centralLayout->addWidget(m_split, 1);
    setCentralWidget(central);

    // Must come before watchSession and retranslate at the end of the constructor, which use the
    // toolbar's actions and buttons.
    buildToolbar();

    // Added to the view so its shortcut works wherever focus is in the window.
    auto* quit = new QAction(this);
    quit->setShortcut(QKeySequence::Quit);
    // The window this view sits in closes (it may be the root window around it).
    connect(quit, &QAction::triggered, this, [this] { window()->close(); });
    connect(m_profileSummary, &ProfileSummaryView::profileRequested, this, &MainWindowView::profileRequested);
    addAction(quit);
    // Ctrl+O (open a file) imports audio from anywhere in the window; Ctrl+I stays italic.
    m_importAction = new QAction(this);
    m_importAction->setObjectName(QStringLiteral("importAudioAction"));
    m_importAction->setShortcut(QKeySequence::Open);
    m_importAction->setShortcutContext(Qt::WindowShortcut);
    // Window-wide context lets Ctrl+O reach the live view's import even when focus is in the
    // editor or the list.
    connect(m_importAction, &QAction::triggered, m_liveView, &LiveTranscriptionView::importFromAnywhere);
    addAction(m_importAction);

    NoteStore& store = m_state.notes();
    NoteWorkspace& workspace = m_state.workspace();
    // Two handlers on the same signal: watchSession rewires the title and toolbar, and the next
    // one resets the find bar and clears the transcription highlights of the previous note.
    connect(&store, &NoteStore::selectedSessionChanged, this, &MainWindowView::watchSession);
    // Ctrl+F searches all notes, except in the note's body, where the find bar takes it.
    auto* find = new QShortcut(QKeySequence::Find, this, nullptr, nullptr, Qt::WindowShortcut);
    find->setObjectName(QStringLiteral("searchShortcut"));
    connect(find, &QShortcut::activated, m_search, &NoteSearchView::focusField);
    connect(&store, &NoteStore::selectedSessionChanged, this, [this] {
        m_findBar->noteChanged();
        m_transcriptionPanel->transcriptionEditor()->setExtraSelections({});
    });
    connect(&m_state.search(), &NoteSearch::matchRequested, this,
            [this](const SessionPtr& session, NoteSearch::MatchField field) {
                // Matches for a note other than the selected one are ignored; the terms are read
                // from the search when the match arrives.
                if (session != m_state.notes().selectedSession())
                    return;
                const QList<QueryTerm>& terms = m_state.search().terms();
                // Body matches go to the find bar and transcription matches to the panel's editor;
                // any other field highlights nothing here.
                if (field == NoteSearch::MatchField::body)
                    m_findBar->showMatches(terms);
                else if (field == NoteSearch::MatchField::transcription)
                    highlightMatches(m_transcriptionPanel->transcriptionEditor(), terms);
            });
    // A change in the list of sessions may remove the selected one, so the detail stack and
    // toolbar are recomputed.
    connect(&store, &NoteStore::sessionsChanged, this, &MainWindowView::updateDetail);
    connect(&workspace, &NoteWorkspace::panelStateChanged, this, &MainWindowView::updateToolbar);
    connect(&workspace, &NoteWorkspace::editingChanged, this, &MainWindowView::updateToolbar);
    connect(&workspace, &NoteWorkspace::selectedTranscriptionSegmentChanged, this,
            &MainWindowView::updateToolbar);
    // The alerts mirror flags held elsewhere; these signals open or close them.
    connect(&workspace, &NoteWorkspace::showDeleteConfirmationChanged, this,
            &MainWindowView::syncDeleteConfirmation);
    connect(&m_state, &MainContentViewMacOS::errorAlertChanged, this, &MainWindowView::syncErrorAlert);
    connect(&m_state, &MainContentViewMacOS::localeChanged, this, &MainWindowView::retranslate);

    // Signals only report later changes, so the current selection and texts are applied once here.
    watchSession(store.selectedSession());
    retranslate();
}

MainWindowView::~MainWindowView() = default;

void MainWindowView::buildToolbar() {
    auto* toolbar = addToolBar(QStringLiteral("notes"));
    toolbar->setObjectName(QStringLiteral("mainToolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    toolbar->setIconSize(QSize(20, 20));

    // The colour is read once here and passed to every symbolIcon call of the toolbar.
    const QColor primary = palette().color(QPalette::WindowText);
    // Actions start without text; retranslate sets texts and tooltips.
    m_createAction = toolbar->addAction(symbolIcon(QStringLiteral("plus"), primary), QString());
    toolbar->widgetForAction(m_createAction)->setObjectName(QStringLiteral("createNoteButton"));
    connect(m_createAction, &QAction::triggered, this, [this] { m_state.notes().createNewSession(); });
    m_createAction->setShortcut(QKeySequence::New);

    m_deleteAction = toolbar->addAction(symbolIcon(QStringLiteral("trash"), primary), QString());
    toolbar->widgetForAction(m_deleteAction)->setObjectName(QStringLiteral("deleteNoteButton"));
    connect(m_deleteAction, &QAction::triggered, this,
            [this] { m_state.workspace().requestDeleteSelectedSession(); });
    // Asks before it deletes, like the button.
    m_deleteAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Delete));

    m_exportButton = new QToolButton(toolbar);
    m_exportButton->setObjectName(QStringLiteral("exportNoteButton"));
    m_exportButton->setIcon(symbolIcon(QStringLiteral("square.and.arrow.up"), primary));
    m_exportButton->setPopupMode(QToolButton::InstantPopup);
    m_exportMenu = new QMenu(m_exportButton);
    // Shown as they are: the names of the file formats.
    auto* exports = new ExportDialogs(this, m_state.settings(), [](const QString& markdown) {
        auto document = std::make_unique<MarkdownDocument>();
        document->render(markdown);
        return std::unique_ptr<QTextDocument>(std::move(document));
    });
    // One menu entry per export format, in allExportFormats order; the aboutToShow handler pairs
    // formats[i] with actions[i] by that same order.
    for (ExportFormat format : allExportFormats()) {
        QAction* action = m_exportMenu->addAction(rawValue(format));
        connect(action, &QAction::triggered, this, [this, exports, format] {
            exports->exportSelectedNote(m_state.notes().selectedSession(), m_state.currentEditorContext(),
                                        format);
        });
    }
    // Subtitles need a transcription with timestamps; checked as the menu opens, so it follows
    // whatever the transcription became since.
    connect(m_exportMenu, &QMenu::aboutToShow, this, [this] {
        const SessionPtr note = m_state.notes().selectedSession();
        // With no selected note, timed is false and the subtitle entries are disabled.
        const bool timed = note && ExportService::hasSubtitles(*note);
        const QList<ExportFormat> formats = allExportFormats();
        const QList<QAction*> actions = m_exportMenu->actions();
        // The bound on formats.size() leaves the recording entries, appended after the format
        // entries, untouched.
        for (qsizetype i = 0; i < formats.size() && i < actions.size(); ++i)
            if (isSubtitleFormat(formats[i]))
                actions[i]->setEnabled(timed);
    });
    (new RecordingExportDialogs(m_state.recordings(), this))->addEntries(m_exportMenu, [this] {
        return m_state.notes().selectedSession();
    });
    m_exportButton->setMenu(m_exportMenu);
    toolbar->addWidget(m_exportButton);
    // Ctrl+E opens the menu only while the button is enabled, that is while a note is selected;
    // retranslate builds the same key sequence for the tooltip.
    auto* exportShortcut = new QAction(this);
    exportShortcut->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    connect(exportShortcut, &QAction::triggered, this, [this] {
        if (m_exportButton->isEnabled())
            m_exportButton->showMenu();
    });
    addAction(exportShortcut);

    // The expanding spacer pushes the settings and transcription controls to the toolbar's right
    // end.
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);

    m_settingsAction =
        toolbar->addAction(symbolIcon(QStringLiteral("slider.horizontal.3"), primary), QString());
    toolbar->widgetForAction(m_settingsAction)->setObjectName(QStringLiteral("transcriptionSettingsButton"));
    connect(m_settingsAction, &QAction::triggered, this, &MainWindowView::openTranscriptionSettings);
    m_settingsAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));

    // Two groups of transcription controls, viewing (edit, copy) and editing (cancel, save);
    // updateToolbar shows at most one of them.
    m_viewingActions = new QWidget(toolbar);
    auto* viewingLayout = new QHBoxLayout(m_viewingActions);
    viewingLayout->setContentsMargins(0, 0, 0, 0);
    m_editButton = new QToolButton(m_viewingActions);
    m_editButton->setObjectName(QStringLiteral("editTranscriptionButton"));
    m_editButton->setAutoRaise(true);
    m_editButton->setIcon(symbolIcon(QStringLiteral("pencil"), primary));
    m_copyButton = new QToolButton(m_viewingActions);
    m_copyButton->setObjectName(QStringLiteral("copyTranscriptionButton"));
    m_copyButton->setAutoRaise(true);
    m_copyButton->setIcon(symbolIcon(QStringLiteral("doc.on.doc"), primary));
    viewingLayout->addWidget(m_editButton);
    viewingLayout->addWidget(m_copyButton);
    connect(m_editButton, &QToolButton::clicked, this,
            [this] { m_state.workspace().startTranscriptionEdit(); });
    connect(m_copyButton, &QToolButton::clicked, this, [this] { m_state.workspace().copyTranscription(); });
    // The copy shortcut belongs to the button, so it works only while the viewing group is
    // visible.
    m_copyButton->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));

    m_editingActions = new QWidget(toolbar);
    auto* editingLayout = new QHBoxLayout(m_editingActions);
    editingLayout->setContentsMargins(0, 0, 0, 0);
    m_cancelEditButton = new QPushButton(m_editingActions);
    m_cancelEditButton->setObjectName(QStringLiteral("cancelEditButton"));
    m_cancelEditButton->setStyleSheet(QString::fromLatin1(editButtonStyle));
    m_saveEditButton = new QPushButton(m_editingActions);
    m_saveEditButton->setObjectName(QStringLiteral("saveEditButton"));
    m_saveEditButton->setStyleSheet(QString::fromLatin1(saveButtonStyle));
    editingLayout->addWidget(m_cancelEditButton);
    editingLayout->addWidget(m_saveEditButton);
    connect(m_cancelEditButton, &QPushButton::clicked, this,
            [this] { m_state.workspace().cancelTranscriptionEdit(); });
    connect(m_saveEditButton, &QPushButton::clicked, this,
            [this] { m_state.workspace().saveTranscriptionEdit(); });

    // A toolbar shows or hides its widgets through their actions.
    m_viewingActionsAction = toolbar->addWidget(m_viewingActions);
    m_editingActionsAction = toolbar->addWidget(m_editingActions);
}

// The title is refreshed on each show; the state's appear and user-change handlers run only on the
// first, in that order, guarded by m_appeared.
void MainWindowView::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    updateWindowTitle();
    if (m_appeared)
        return;
    m_appeared = true;
    m_state.handleAppear();
    m_state.handleUserChange(m_state.notes().currentUserId());
}

// Runs at construction and on every locale change, so each text in this view is set here and
// nowhere else.
void MainWindowView::retranslate() {
    if (m_storageNotice)
        m_storageNotice->retranslate();
    // Every tooltip names its shortcut.
    const auto withKeys = [](const char* key, const QKeySequence& keys) {
        return QStringLiteral("%1 (%2)").arg(localizedText(QString::fromUtf8(key)),
                                             keys.toString(QKeySequence::NativeText));
    };
    m_createAction->setText(localizedText(QStringLiteral("Create New Note")));
    m_createAction->setToolTip(withKeys("Create New Note", m_createAction->shortcut()));
    m_deleteAction->setText(localizedText(QStringLiteral("Delete Current Note")));
    m_deleteAction->setToolTip(withKeys("Delete Current Note", m_deleteAction->shortcut()));
    m_exportButton->setToolTip(withKeys("Export Note", QKeySequence(Qt::CTRL | Qt::Key_E)));
    m_settingsAction->setText(localizedText(QStringLiteral("Settings")));
    m_settingsAction->setToolTip(withKeys("Settings", m_settingsAction->shortcut()));
    // No shortcut to name: the edit button has none.
    m_editButton->setToolTip(localizedText(QStringLiteral("Edit Transcription Content")));
    m_copyButton->setToolTip(withKeys("Copy Transcription Content", m_copyButton->shortcut()));
    m_cancelEditButton->setText(localizedText(QStringLiteral("Cancel")));
    m_cancelEditButton->setToolTip(localizedText(QStringLiteral("Cancel Editing")));
    m_saveEditButton->setText(localizedText(QStringLiteral("Save")));
    m_saveEditButton->setToolTip(localizedText(QStringLiteral("Save Changes")));
    m_noteList->refreshRows();
    m_search->refresh();
    m_findBar->refresh();
    m_profileSummary->refresh();
    m_placeholder->refresh();
    m_editor->refresh();
    m_transcriptionPanel->refresh();
    m_startControls->refresh();
    m_liveView->retranslate();
    m_settingsSheet->refresh();
    // The placeholder and "Untitled" are localized, so the detail and title are redone after the
    // texts.
    updateDetail();
    updateWindowTitle();
}

void MainWindowView::openTranscriptionSettings() {
    // The flag is the sheet's: a second press while it is open changes nothing.
    if (!m_settingsSheet->isVisible())
        m_settingsSheet->present();
}

// Every connection from the previous session to this view is removed first, so a note that is no
// longer selected stops driving the toolbar and title.
void MainWindowView::watchSession(const SessionPtr& session) {
    if (m_session)
        disconnect(m_session.data(), nullptr, this, nullptr);
    m_session = session;
    if (m_session) {
        connect(m_session.data(), &Session::transcriptionContentChanged, this,
                &MainWindowView::updateToolbar);
        connect(m_session.data(), &Session::titleChanged, this, &MainWindowView::updateWindowTitle);
    }
    updateDetail();
    updateWindowTitle();
}

// Example: a title "  Weekly   sync " gives "Weekly sync — Quorvel"; an empty or blank title gives
// the localized "Untitled"; no selection gives the name alone.
QString MainWindowView::noteWindowTitle() const {
    // The product's name, whatever the process calls itself.
    const QString app = QStringLiteral("Quorvel");
    if (!m_session)
        return app;
    const QString title = m_session->title().trimmed().isEmpty() ? localizedText(QStringLiteral("Untitled"))
                                                                 : m_session->title().simplified();
    return title + QStringLiteral(" — ") + app;
}

void MainWindowView::updateWindowTitle() {
    // The window this view sits in may be the root window around it.
    setWindowTitle(noteWindowTitle());
    // When the view is embedded in an outer window, that window shows the title too.
    if (window() != this)
        window()->setWindowTitle(noteWindowTitle());
}

void MainWindowView::updateDetail() {
    // The cast gives both branches the type QWidget*.
    m_detail->setCurrentWidget(m_state.notes().selectedSession() ? m_noteDetail
                                                                 : static_cast<QWidget*>(m_placeholder));
    updateToolbar();
}

void MainWindowView::updateToolbar() {
    const NoteWorkspace& workspace = m_state.workspace();
    const bool hasSelection = bool(m_state.notes().selectedSession());
    m_deleteAction->setEnabled(hasSelection);
    m_exportButton->setEnabled(hasSelection);
    // Both groups stay hidden when the workspace offers no transcription actions; otherwise
    // editing picks which one shows.
    const bool actions = workspace.transcriptionActionsAvailable();
    const bool editing = workspace.isEditingTranscription();
    m_viewingActionsAction->setVisible(actions && !editing);
    m_editingActionsAction->setVisible(actions && editing);
    // Editing is not offered while the AI summary segment is selected.
    m_editButton->setEnabled(workspace.selectedTranscriptionSegment() != TranscriptionViewSegment::aiSummary);
}

void MainWindowView::syncDeleteConfirmation() {
    NoteWorkspace& workspace = m_state.workspace();
    // Flag off closes an open box, which deletes itself; flag on with a box already open does
    // nothing, so repeated signals never stack dialogs.
    if (!workspace.showDeleteConfirmation()) {
        if (m_deleteConfirmation)
            m_deleteConfirmation->close();
        return;
    }
    if (m_deleteConfirmation)
        return;
    QMessageBox* box = makeAlert(this, QStringLiteral("deleteConfirmation"),
                                 localizedText(QStringLiteral("Delete this note?")),
                                 localizedText(QStringLiteral("This action cannot be undone.")));
    box->setIcon(QMessageBox::Warning);
    QPushButton* deleteButton =
        box->addButton(localizedText(QStringLiteral("Delete")), QMessageBox::DestructiveRole);
    deleteButton->setObjectName(QStringLiteral("confirmDeleteButton"));
    QPushButton* cancelButton =
        box->addButton(localizedText(QStringLiteral("Cancel")), QMessageBox::RejectRole);
    cancelButton->setObjectName(QStringLiteral("cancelDeleteButton"));
    // Cancel is default and Escape, so Enter or Escape never deletes.
    box->setDefaultButton(cancelButton);
    box->setEscapeButton(cancelButton);
    // Any way out other than the Delete button, including closing the box, is reported as cancel.
    connect(box, &QMessageBox::finished, this, [this, box, deleteButton] {
        if (box->clickedButton() == deleteButton)
            m_state.workspace().confirmDelete();
        else
            m_state.workspace().cancelDelete();
    });
    m_deleteConfirmation = box;
    box->open();
}

void MainWindowView::syncErrorAlert() {
    // Same rule as the delete box, except that an open alert gets the newest message instead of a
    // second alert appearing.
    if (!m_state.showErrorAlert()) {
        if (m_errorAlert)
            m_errorAlert->close();
        return;
    }
    if (m_errorAlert) {
        setAlertMessage(m_errorAlert, m_state.errorMessage());
        return;
    }
    QMessageBox* box = makeAlert(this, QStringLiteral("errorAlert"), localizedText(QStringLiteral("Error")),
                                 m_state.errorMessage());
    box->setIcon(QMessageBox::Critical);
    QPushButton* ok = box->addButton(localizedText(QStringLiteral("OK")), QMessageBox::AcceptRole);
    ok->setObjectName(QStringLiteral("errorOkButton"));
    // However the alert is dismissed, the state's flag is cleared, so the next error opens a fresh
    // one.
    connect(box, &QMessageBox::finished, this, [this] { m_state.setShowErrorAlert(false); });
    m_errorAlert = box;
    box->open();
}

void MainWindowView::closeEvent(QCloseEvent* event) {
    // Wait for the last save to reach the disk: only then is it known whether edits would be lost.
    m_state.notes().saveSessions();
    m_state.settings().flush();
    // Events already posted to the note store are delivered now, so a save result that is still
    // queued counts before hasUnsavedChanges is asked.
    QCoreApplication::sendPostedEvents(&m_state.notes());
    // Repeats until the notes are saved: Try again retries and asks again, Quit Without Saving
    // leaves the loop and closes, and Cancel or any other way out keeps the window open.
    while (m_state.notes().hasUnsavedChanges()) {
        QMessageBox box(QMessageBox::Warning, localizedText(QStringLiteral("Error")),
                        localizedText(QStringLiteral("Your latest changes could not be saved: %1"))
                            .arg(m_state.notes().saveError()),
                        QMessageBox::NoButton, this);
        // Plain text, because the save error can carry any text, such as a path.
        box.setTextFormat(Qt::PlainText);
        QPushButton* retry =
            box.addButton(localizedText(QStringLiteral("Try again")), QMessageBox::AcceptRole);
        QPushButton* discard =
            box.addButton(localizedText(QStringLiteral("Quit Without Saving")), QMessageBox::DestructiveRole);
        box.addButton(localizedText(QStringLiteral("Cancel")), QMessageBox::RejectRole);
        box.setDefaultButton(retry);
        // Blocking, unlike the alerts above: the close must wait for the answer.
        box.exec();
        if (box.clickedButton() == discard)
            break;
        if (box.clickedButton() != retry) {
            event->ignore();
            return;
        }
        m_state.notes().retrySave();
        m_state.settings().flush();
        QCoreApplication::sendPostedEvents(&m_state.notes());
    }
    QMainWindow::closeEvent(event);
}

} // namespace quorvel
