#pragma once

#include <optional>

#include "notes/Session.h"

#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QStackedWidget;

namespace quorvel {

class AISummaryTabView;
class NoteStore;
class NoteWorkspace;
class StartPanelView;
class TranscriptionTabBar;

// The right panel of a selected note: the tab panel with the stored transcription and summary,
// the live transcription area, or the start panel.
class TranscriptionPanelView : public QWidget {
    Q_OBJECT

public:
    TranscriptionPanelView(NoteStore& store, NoteWorkspace& workspace, QWidget* parent = nullptr);

    enum class Page { tabPanel, liveView, startPanel };
    Page currentPage() const;

    TranscriptionTabBar* tabBar() const { return m_tabBar; }
    QPlainTextEdit* transcriptionEditor() const { return m_transcriptionEditor; }
    StartPanelView* startPanel() const { return m_startPanel; }
    void refresh();
    // The start panel's controls and the live view's content, from the transcription parts.
    void attachTranscription(QWidget* startControls, QWidget* liveView);
    // The summary tab's content for notes with a transcription.
    void attachSummary(AISummaryTabView* summary);
    AISummaryTabView* summaryView() const { return m_summaryView; }
    // The recording's player, under the transcription.
    void attachPlayer(QWidget* player);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void renameSpeakerFromDialog(int speaker);
    // The speaker whose name is drawn at a point of the read-only transcript.
    std::optional<int> speakerNameAt(const QPoint& position) const;
    void showTranscriptMenu(const QPoint& position);
    void watchSession(const SessionPtr& session);
    void showPage();
    void showTabContent();

    NoteStore& m_store;
    NoteWorkspace& m_workspace;
    SessionPtr m_session;
    bool m_updatingEditor = false;
    bool m_overSpeakerName = false;
    Qt::CursorShape m_textCursorShape = Qt::IBeamCursor;

    QStackedWidget* m_pages;
    QWidget* m_tabPanel;
    QWidget* m_liveView;
    StartPanelView* m_startPanel;
    TranscriptionTabBar* m_tabBar;
    QStackedWidget* m_tabContent;
    QWidget* m_transcriptionPage;
    QStackedWidget* m_transcriptionContent;
    QLabel* m_noTranscription;
    QPlainTextEdit* m_transcriptionEditor;
    QStackedWidget* m_summaryContent;
    QLabel* m_summaryNeedsTranscription;
    AISummaryTabView* m_summaryView = nullptr;
};

} // namespace quorvel
