#pragma once

#include "notes/Session.h"

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

class QAction;
class QMenu;

class QPushButton;
class QSplitter;
class QStackedWidget;
class QToolButton;

namespace quorvel {

class AuthenticationManager;
class MainContentViewMacOS;
class NoteFindBar;
class NoteListView;
class NoteSearchView;
class NotePlaceholderView;
class ProfileSummaryView;
class SessionContentEditorView;
class LiveTranscriptionView;
class StartControlsView;
class StorageNoticeBar;
class TranscriptionPanelView;
class TranscriptionSettingsSheet;

// The main window: sidebar with the note list and the profile row, the detail area with editor
// and right panel (or the placeholder), the toolbar and the alerts. It draws the state of
// MainContentViewMacOS and forwards what the user does.
class MainWindowView : public QMainWindow {
    Q_OBJECT

public:
    // account: whose row the sidebar shows; none shows "Not signed in".
    explicit MainWindowView(MainContentViewMacOS& state, AuthenticationManager* account = nullptr,
                            QWidget* parent = nullptr);
    ~MainWindowView() override;

    MainContentViewMacOS& state() const { return m_state; }
    NoteListView* noteList() const { return m_noteList; }
    NoteSearchView* search() const { return m_search; }
    NoteFindBar* findBar() const { return m_findBar; }
    SessionContentEditorView* editor() const { return m_editor; }
    TranscriptionPanelView* transcriptionPanel() const { return m_transcriptionPanel; }
    NotePlaceholderView* placeholder() const { return m_placeholder; }
    QMessageBox* deleteConfirmation() const { return m_deleteConfirmation; }
    QMessageBox* errorAlert() const { return m_errorAlert; }
    StorageNoticeBar* storageNotice() const { return m_storageNotice; }
    StartControlsView* startControls() const { return m_startControls; }
    LiveTranscriptionView* liveView() const { return m_liveView; }
    TranscriptionSettingsSheet* transcriptionSettingsSheet() const { return m_settingsSheet; }
    QAction* transcriptionSettingsAction() const { return m_settingsAction; }
    // The toolbar's settings button and the live view's: the transcription settings sheet.
    void openTranscriptionSettings();
    ProfileSummaryView* profileSummary() const { return m_profileSummary; }
    // "<note title> — Quorvel" for the note on screen; the application's name without one.
    QString noteWindowTitle() const;

signals:
    // The profile row was pressed.
    void profileRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildToolbar();
    void retranslate();
    void updateDetail();
    void updateToolbar();
    void updateWindowTitle();
    void watchSession(const SessionPtr& session);
    void syncDeleteConfirmation();
    void syncErrorAlert();

    MainContentViewMacOS& m_state;
    bool m_appeared = false;
    SessionPtr m_session;

    QSplitter* m_split;
    NoteListView* m_noteList;
    NoteSearchView* m_search = nullptr;
    NoteFindBar* m_findBar = nullptr;
    ProfileSummaryView* m_profileSummary;
    QStackedWidget* m_detail;
    NotePlaceholderView* m_placeholder;
    QWidget* m_noteDetail;
    SessionContentEditorView* m_editor;
    TranscriptionPanelView* m_transcriptionPanel;
    StorageNoticeBar* m_storageNotice = nullptr;
    StartControlsView* m_startControls = nullptr;
    LiveTranscriptionView* m_liveView = nullptr;
    TranscriptionSettingsSheet* m_settingsSheet = nullptr;
    QAction* m_settingsAction = nullptr;
    QAction* m_importAction = nullptr;

    QAction* m_createAction = nullptr;
    QAction* m_deleteAction = nullptr;
    QToolButton* m_exportButton = nullptr;
    QMenu* m_exportMenu = nullptr;
    QWidget* m_viewingActions = nullptr;
    QAction* m_viewingActionsAction = nullptr;
    QAction* m_editingActionsAction = nullptr;
    QToolButton* m_editButton = nullptr;
    QToolButton* m_copyButton = nullptr;
    QWidget* m_editingActions = nullptr;
    QPushButton* m_cancelEditButton = nullptr;
    QPushButton* m_saveEditButton = nullptr;

    QPointer<QMessageBox> m_deleteConfirmation;
    QPointer<QMessageBox> m_errorAlert;
};

} // namespace quorvel
