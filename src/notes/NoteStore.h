#pragma once

#include "notes/CurrentUser.h"
#include "notes/RichText.h"
#include "notes/Session.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

class SettingsStore;

// The current user's notes, the selection and their persistence. Lives in the main window state,
// which wires the hooks that reach into the rest of the workspace. Main thread only.
class NoteStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY sessionsChanged)
    Q_PROPERTY(QString lastLoadedUserId READ lastLoadedUserIdOrEmpty NOTIFY lastLoadedUserIdChanged)
    Q_PROPERTY(QString saveError READ saveError NOTIFY saveErrorChanged)

public:
    // What the store asks of the workspace around it; unset hooks do nothing.
    struct Hooks {
        std::function<void()> resetTranscriptionState;
        // createNewSession: showTranscriptionView = false, showTranscriptionShowEditView = false.
        std::function<void()> hideTranscriptionPanels;
        std::function<void(const SessionPtr& session)> applySelection;
        // A recording or import is still writing into the note: it stays even while empty.
        std::function<bool(const SessionPtr& session)> isBeingFilled;
    };

    NoteStore(SettingsStore& settings, CurrentUserIdProvider currentUser = guestUserIdProvider(),
              QObject* parent = nullptr);
    ~NoteStore() override;

    void setHooks(Hooks hooks);
    void setCurrentUserProvider(CurrentUserIdProvider provider);
    // Defaults to RtfdCodec (flat RTFD, readable by the desktop format).
    void setRichTextCodec(std::shared_ptr<const RichTextCodec> codec);
    const RichTextCodec& richTextCodec() const { return *m_codec; }

    const SessionList& sessions() const { return m_sessions; }
    int count() const { return int(m_sessions.size()); }
    SessionPtr sessionAt(int index) const { return m_sessions.value(index); }
    int indexOf(const QUuid& id) const;
    SessionPtr selectedSession() const { return m_selected; }
    std::optional<QString> lastLoadedUserId() const { return m_lastLoadedUserId; }
    QString lastLoadedUserIdOrEmpty() const { return m_lastLoadedUserId.value_or(QString()); }
    void setLastLoadedUserId(const std::optional<QString>& userId);
    std::optional<QString> currentUserId() const;

    // "SavedNotes_Guest" or "SavedNotes_" + user id, computed afresh on every call.
    QString storageKey() const;
    // Where saveSessions writes: the key of the user whose notes are in memory (loaded for them,
    // or created while they were signed in), never the live account state, which may have moved
    // on. Empty while the list belongs to nobody (before anything was loaded or created, and
    // after clearSessions): then there is nothing to save.
    QString saveKey() const;

    void loadSessions();
    // Hands the encoded list to the settings store's background writer. Returns false when
    // nothing could be handed over (logged as "Failed to save notes: …"); a failure of the disk
    // write itself is logged the same way when it happens.
    bool saveSessions();
    // Before the process ends or the notes go (sign-out, session logout, a termination signal):
    // the open editors commit what they hold (flushRequested), the list is saved and the store
    // waits until it is on disk. False when the disk write failed.
    bool flushPendingSaves();
    void createNewSession();
    void deleteSelectedSession();
    // Selects a note (a row click). Runs handleSelectionChange when the selection really changes
    // (other id, or to/from none) — at once, or at the end of the enclosing SelectionBatch.
    void setSelectedSession(const SessionPtr& session);
    // Empties the list and the selection (user change); selection change handling as above.
    void clearSessions();
    void handleSelectionChange(const SessionPtr& previous, const SessionPtr& current);
    // No title, body, transcription or summary: a note like that is removed when the user leaves
    // it for another, so untouched "Untitled" notes do not pile up.
    static bool isLeftEmpty(const Session& session);

    // Groups several changes so that handleSelectionChange runs once at the end, with the
    // selection from before the first change and the final one (as a view sees a whole action).
    // The store's own operations open one; callers wrap multi-step sequences (a user change).
    class SelectionBatch {
    public:
        explicit SelectionBatch(NoteStore& store);
        ~SelectionBatch();
        SelectionBatch(const SelectionBatch&) = delete;
        SelectionBatch& operator=(const SelectionBatch&) = delete;

    private:
        NoteStore& m_store;
    };

    // Why the latest save did not reach the disk, or empty once a save succeeded. While set, the
    // notes in memory are newer than the stored ones.
    QString saveError() const { return m_saveError; }
    bool hasUnsavedChanges() const { return !m_saveError.isEmpty(); }
    // Saves again (the user chose "Try again"); the outcome arrives through saveErrorChanged.
    void retrySave() { saveSessions(); }

    // Key under which an unreadable stored value was kept aside by the last load, if any.
    QString lastKeptAsideKey() const { return m_lastKeptAsideKey; }
    // Bytes handed to the settings store by the last successful save.
    qint64 lastSavedByteCount() const { return m_lastSavedBytes; }

signals:
    void sessionsChanged();
    void sessionInserted(int index);
    void sessionRemoved(int index);
    // The user deleted this note (not a reload or a user change): what is kept beside it goes too.
    void sessionDeleted(const QUuid& id);
    // The whole list was replaced (load, clear).
    void sessionsReset();
    void selectedSessionChanged(const quorvel::SessionPtr& session);
    void lastLoadedUserIdChanged();
    void saveErrorChanged();
    // Commit every edit not yet committed now, on this thread (flushPendingSaves is running).
    void flushRequested();
    // The note list should bring this note's row to the top (animated).
    void scrollToSessionRequested(const quorvel::SessionPtr& session);

private:
    void replaceSessions(SessionList sessions);
    void removeIfLeftEmpty(const SessionPtr& left, const SessionPtr& current);
    void beginBatch();
    void endBatch();
    bool keepUnreadableValueAside(const QString& key, const QByteArray& value);
    void setSaveError(const QString& error);

    SettingsStore& m_settings;
    CurrentUserIdProvider m_currentUser;
    std::shared_ptr<const RichTextCodec> m_codec;
    Hooks m_hooks;

    SessionList m_sessions;
    SessionPtr m_selected;
    std::optional<QString> m_lastLoadedUserId;
    // The user whose notes are in memory; the outer optional is empty while they are nobody's.
    std::optional<std::optional<QString>> m_sessionsOwner;

    int m_batchDepth = 0;
    bool m_batchHasChange = false;
    SessionPtr m_selectedAtBatchStart;

    QString m_lastKeptAsideKey;
    // A key whose unreadable value could not be kept aside: never overwritten by a save.
    QString m_protectedKey;
    qint64 m_lastSavedBytes = 0;
    QString m_saveError;
    // Key of the latest save handed to the settings store; its outcome decides m_saveError.
    QString m_pendingSaveKey;
};

} // namespace quorvel

Q_DECLARE_METATYPE(quorvel::SessionPtr)
