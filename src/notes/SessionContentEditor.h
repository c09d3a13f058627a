#pragma once

#include "notes/RichTextContext.h"
#include "notes/Session.h"

#include <QObject>
#include <QTimer>

#include <functional>

namespace quorvel {

class RichTextCodec;

// The note editor's behaviour for one note: loads the body into its rich-text context, turns the
// user's edits into body changes of the note and saves them, stores what is left on close, and
// inserts images. Recreated for every note the editor shows.
//
// Edits are committed when the typing pauses (several keystrokes become one commit), and at the
// latest a bound after the first edit not yet committed, so steady typing is saved too. The body
// is serialised off the main thread, so typing in a note full of large images stays smooth.
// Loading a note is not an edit: viewing a note never changes its "updated" time.
class SessionContentEditor : public QObject {
    Q_OBJECT

public:
    using PersistCallback = std::function<void()>;
    using ContextCallback = std::function<void(RichTextContext* context)>;

    // `codec` (may be null) serialises committed bodies ahead of the save that writes them.
    SessionContentEditor(SessionPtr session, PersistCallback onPersist, ContextCallback onContextChange = {},
                         const RichTextCodec* codec = nullptr, QObject* parent = nullptr);
    ~SessionContentEditor() override;

    SessionPtr session() const { return m_session; }
    RichTextContext* context() { return &m_context; }

    // The editor appears: loadIntoEditor, then the context callback.
    void appear();
    void loadIntoEditor();
    // The editor goes away: stores an edit not yet committed (then saves). Without one the note
    // is left exactly as it was.
    void storeOnClose();
    // Commits an edit not yet committed at once, on this thread (then saves); the editor stays
    // open. For a process about to end.
    void commitNow();
    // Inserts the image file at the cursor and moves the cursor behind it. False (logged) when the
    // file cannot be read or is no image.
    bool insertImage(const QString& path);

    bool hasUncommittedEdits() const { return m_dirty || m_committing; }
    // A commit's copy of the body is being serialised on a worker.
    bool isCommitting() const { return m_committing; }
    // Pause in the editing after which the edits are committed.
    static constexpr int kDefaultCommitDelayMs = 500;
    void setCommitDelay(int milliseconds) { m_commitTimer.setInterval(milliseconds); }
    // Longest time an edit waits for its commit while the typing goes on without a pause.
    static constexpr int kDefaultMaxCommitDelayMs = 2000;
    void setMaxCommitDelay(int milliseconds) { m_deadlineTimer.setInterval(milliseconds); }

signals:
    // A committed body reached the note (and was saved).
    void bodyCommitted();

private:
    void onEdited();
    void commit();
    void storeNow();
    void bodyChanged(const RichText& text, const QString& characters, QByteArray charactersJson);

    SessionPtr m_session;
    PersistCallback m_onPersist;
    ContextCallback m_onContextChange;
    const RichTextCodec* m_codec;
    RichTextContext m_context;
    QTimer m_commitTimer;
    QTimer m_deadlineTimer;
    bool m_dirty = false;
    // The bound passed while a commit was running: the next one starts as soon as it ends.
    bool m_deadlinePassed = false;
    // Counts commits and direct stores, so a worker's result older than the body is dropped.
    quint64 m_generation = 0;
    bool m_committing = false;
    bool m_closed = false;
};

} // namespace quorvel
