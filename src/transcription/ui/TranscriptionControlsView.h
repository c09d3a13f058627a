#pragma once

#include "transcription/FileTranscription.h"
#include "transcription/LiveTranscription.h"
#include "transcription/ModelLifecycle.h"

#include "transcription/ui/ElidedComboBox.h"
#include <QFuture>

#include <QPointer>
#include <QWidget>

#include <functional>

class QAction;
class QComboBox;
class QBoxLayout;
class QFormLayout;
class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace quorvel {

class NoteWorkspace;
class TranslationManager;
class TranslationStatusView;

// What the transcription controls act on; the window wires it.
struct TranscriptionParts {
    TranscriptionState& state;
    TranscriptionSettings& settings;
    LiveTranscription& live;
    ModelLifecycle& models;
    FileTranscription& files;
    NoteWorkspace& workspace;
    std::function<bool()> isRecordMode;
    std::function<SessionPtr()> selectedNote;
    std::function<void(const QString& language)> changeLanguage;
    std::function<void(bool enabled)> setTranslation;
    // Ctrl+O: switches to the Import Files mode and loads its model; false when it cannot now.
    std::function<bool()> beginImport;
    // Live translation's progress and last error, shown in the live view when given.
    TranslationManager* translation = nullptr;
    // Bytes the user's kept recordings take (shown in the settings sheet when given).
    std::function<QFuture<qint64>()> recordingsBytes;
};

// The start panel's language, translation and Start controls.
class StartControlsView : public QWidget {
    Q_OBJECT
public:
    StartControlsView(TranscriptionParts parts, QWidget* parent = nullptr);
    QPushButton* startButton() const { return m_start; }
    void refresh();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void keepWrappedRowsWhole();

    TranscriptionParts m_parts;
    QFormLayout* m_form;
    QLabel* m_microphoneLabel;
    ElidedComboBox* m_microphone;
    QLabel* m_languageLabel;
    QComboBox* m_language;
    QCheckBox* m_translation;
    QLabel* m_translationCaption;
    QLabel* m_targetLabel;
    QComboBox* m_target;
    QProgressBar* m_progress;
    QPushButton* m_start;
    QPushButton* m_cancel;
    QBoxLayout* m_buttons = nullptr;
};

// The live view: the transcript messages, then the recording or import controls.
class LiveTranscriptionView : public QWidget {
    Q_OBJECT
public:
    LiveTranscriptionView(TranscriptionParts parts, QWidget* parent = nullptr);
    QToolButton* microphoneButton() const { return m_microphone; }
    QToolButton* stopButton() const { return m_stop; }
    QToolButton* settingsButton() const { return m_settings; }
    // The recording's elapsed time (pauses excluded), and under it the audio waiting in the
    // buffer or "Paused".
    QLabel* elapsedLabel() const { return m_elapsed; }
    QLabel* bufferLabel() const { return m_buffer; }
    // "Press the microphone to start" while the live view has nothing to show.
    QLabel* emptyHint() const { return m_emptyHint; }
    QPushButton* importButton() const { return m_import; }
    // Shown while the stop flow transcribes the last words.
    QWidget* finishingIndicator() const { return m_finishing; }
    QLabel* finishingLabel() const { return m_finishingLabel; }
    QProgressBar* fileProgress() const { return m_fileProgress; }
    void refresh();
    // The interface language changed: the sentences are drawn again (their speaker names too).
    void retranslate();
    // The Import File button.
    void chooseFile();
    // Ctrl+O from anywhere in the window: the import mode, its model, then the file chooser.
    void importFromAnywhere();
    // Asks for the picked file through this instead of a file dialog (tests).
    void setFileChooser(std::function<QString()> chooser) { m_chooseFile = std::move(chooser); }
    TranslationStatusView* translationStatus() const { return m_translationStatus; }

signals:
    // The settings button: the window opens the settings sheet.
    void settingsRequested();

private:
    // Ctrl+R: starts a recording, or stops and saves the one under way.
    void toggleRecordingByShortcut();

    void rebuildMessages();

    TranscriptionParts m_parts;
    QVBoxLayout* m_messages;
    QScrollArea* m_scroll;
    int m_shownMessages = -1;
    TranslationStatusView* m_translationStatus = nullptr;
    QWidget* m_recordRow;
    QWidget* m_importRow;
    QToolButton* m_back;
    QToolButton* m_microphone;
    QToolButton* m_stop;
    QWidget* m_caption;
    QLabel* m_elapsed;
    QLabel* m_buffer;
    QLabel* m_emptyHint;
    QToolButton* m_settings;
    QWidget* m_finishing;
    QLabel* m_finishingLabel;
    QAction* m_recordShortcut;
    // Ctrl+O was pressed while the model was still loading: the chooser opens once it is loaded.
    bool m_importPending = false;
    std::function<QString()> m_chooseFile;
    QLabel* m_current;
    QPushButton* m_import;
    QProgressBar* m_fileProgress;
    QPushButton* m_cancelImport;
    QToolButton* m_importBack;
    // As wide as Back on the other side, so that Import File sits in the middle of the row.
    QWidget* m_importBalance;
};

} // namespace quorvel
