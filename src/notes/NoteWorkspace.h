#pragma once

#include "notes/Session.h"

#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace quorvel {

class NoteStore;

// The two tabs of a note's stored-transcription panel, in display order.
enum class TranscriptionViewSegment { transcription, aiSummary };

// Raw value of a tab; also the lookup key of its label.
QString rawValue(TranscriptionViewSegment segment);
QList<TranscriptionViewSegment> allTranscriptionViewSegments();

// One entry of the transcription mode menu.
struct MenuItem {
    QUuid id;
    QString name;  // already looked up in the interface language
    QString image; // symbol name
};

QUuid recordAudioModeId();
QUuid importFilesModeId();
// Built afresh on every call so the names follow the interface language.
QList<MenuItem> transcriptionModeMenuItems();

// What a note row previews: the decoded transcription when there is one, else the body text,
// else nothing.
std::optional<QString> sessionPreviewText(const Session& session);
// A note's time stamp as the note list shows it: short date and short time of the locale.
QString formatSessionTimestamp(const QDateTime& when, const QLocale& locale);

// The note workspace around the store: which right-panel state a note opens in, the tab panel,
// editing and copying of the stored transcription, and the transcription mode choice. Main thread.
class NoteWorkspace : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showTranscriptionShowEditView READ showTranscriptionShowEditView WRITE
                   setShowTranscriptionShowEditView NOTIFY panelStateChanged)
    Q_PROPERTY(bool showTranscriptionView READ showTranscriptionView WRITE setShowTranscriptionView NOTIFY
                   panelStateChanged)
    Q_PROPERTY(bool isEditingTranscription READ isEditingTranscription NOTIFY editingChanged)
    Q_PROPERTY(QString editableTranscriptionText READ editableTranscriptionText WRITE
                   setEditableTranscriptionText NOTIFY editableTranscriptionTextChanged)
    Q_PROPERTY(bool showDeleteConfirmation READ showDeleteConfirmation WRITE setShowDeleteConfirmation NOTIFY
                   showDeleteConfirmationChanged)

public:
    // What the workspace needs from the window around it; unset hooks do nothing.
    struct Hooks {
        std::function<void()> resetTranscriptionState;
        std::function<bool()> isGeneratingAISummary;
        std::function<void(const SessionPtr& session)> startSummaryGeneration;
        // The user picked a transcription mode; the transcription subsystem persists the choice.
        std::function<void(const MenuItem& entry)> modeSelected;
    };

    explicit NoteWorkspace(NoteStore& store, QObject* parent = nullptr);

    void setHooks(Hooks hooks) { m_hooks = std::move(hooks); }

    bool showTranscriptionShowEditView() const { return m_showTranscriptionShowEditView; }
    bool showTranscriptionView() const { return m_showTranscriptionView; }
    TranscriptionViewSegment selectedTranscriptionSegment() const { return m_selectedSegment; }
    bool isEditingTranscription() const { return m_isEditingTranscription; }
    QString editableTranscriptionText() const { return m_editableTranscriptionText; }
    bool showDeleteConfirmation() const { return m_showDeleteConfirmation; }
    std::optional<QUuid> selectedCategoryId() const { return m_selectedCategoryId; }

    void setShowTranscriptionShowEditView(bool value);
    void setShowTranscriptionView(bool value);
    // Plain assignment, without the summary start that selectTab adds.
    void setSelectedTranscriptionSegment(TranscriptionViewSegment segment);
    void setEditableTranscriptionText(const QString& text);
    void setShowDeleteConfirmation(bool value);

    // Decides what the right panel shows for a newly selected note (or none).
    void applySelection(const SessionPtr& session);
    void selectTab(TranscriptionViewSegment segment);

    void startTranscriptionEdit();
    void saveTranscriptionEdit();
    void cancelTranscriptionEdit();
    void copyTranscription();
    // Whether the edit and copy toolbar buttons are shown at all.
    bool transcriptionActionsAvailable() const;

    QUuid currentModeId() const;
    void selectMode(const std::optional<QUuid>& id);
    bool isModeSelected(const QUuid& id) const;

    // Delete confirmation: the destructive button deletes the selected note; either button
    // closes the confirmation.
    void requestDeleteSelectedSession();
    void confirmDelete();
    void cancelDelete();

    // Title and body edits of the open note: each one marks the note changed and saves the list.
    void editTitle(const SessionPtr& session, const QString& title);
    void editBody(const SessionPtr& session, const QString& text);

signals:
    void panelStateChanged();
    void selectedTranscriptionSegmentChanged();
    void editingChanged();
    void editableTranscriptionTextChanged();
    void showDeleteConfirmationChanged();
    void selectedCategoryIdChanged();

private:
    void setEditing(bool editing);

    NoteStore& m_store;
    Hooks m_hooks;

    bool m_showTranscriptionShowEditView = false;
    bool m_showTranscriptionView = false;
    TranscriptionViewSegment m_selectedSegment = TranscriptionViewSegment::transcription;
    bool m_isEditingTranscription = false;
    QString m_editableTranscriptionText;
    bool m_showDeleteConfirmation = false;
    std::optional<QUuid> m_selectedCategoryId;
};

} // namespace quorvel
