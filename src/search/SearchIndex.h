#pragma once

#include "search/SearchDatabase.h"

#include <QFuture>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QPromise>
#include <QSet>
#include <QThread>

#include <atomic>
#include <memory>

namespace quorvel {

struct SearchAnswer {
    // Matching notes, the most recently changed first.
    QList<QUuid> noteIds;
    // Set when the index could not answer (it is being rebuilt, or the database failed).
    bool unavailable = false;
};

// The full-text index of the signed-in user's notes, kept on a thread of its own with its own
// connection to the settings database: the window hands it notes and questions and never waits.
// Jobs run in the order they were handed in. The index is brought in line with the notes at
// setNotes, and rebuilt from them whenever its tables turn out missing or damaged.
class SearchIndex : public QObject {
    Q_OBJECT
public:
    // chunkSize: notes indexed per job while catching up, so that queries are answered between.
    explicit SearchIndex(const QString& databasePath, int chunkSize = 200, QObject* parent = nullptr);
    ~SearchIndex() override;

    // Whose notes (the note list's storage key) and all of them.
    void setNotes(const QString& ownerKey, QList<SearchDocument> notes);
    // After a save: the notes that changed and the ids of deleted ones. Changes of one note that
    // have not been written yet are merged, so a burst of keystrokes costs one index update.
    void updateNotes(QList<SearchDocument> changed, QList<QUuid> removed);
    // The notes matching an FTS5 expression (see ftsExpression). Handing in another query
    // cancels this one if it has not started.
    QFuture<SearchAnswer> query(const QString& ftsExpression);
    // Finishes when every job handed in before it has run.
    QFuture<void> settled();

    // While the index catches up with the notes (first use, after damage); answers may be
    // incomplete meanwhile.
    bool isIndexing() const { return m_indexing.load(); }
    // How many times the tables were found missing or damaged and rebuilt from the notes.
    int rebuildCount() const { return m_rebuilds.load(); }

signals:
    // Emitted on the index thread; queued to receivers elsewhere.
    void indexingChanged(bool indexing);

private:
    struct Worker;
    template <typename F> void post(F&& job);
    // On the index thread.
    void synchronize(const QString& ownerKey);
    void scheduleCatchUp();
    void catchUpChunk();
    void rebuild(const QString& reason);
    void flushPending(quint64 generation);
    void answer(const QString& expression, quint64 generation,
                const std::shared_ptr<QPromise<SearchAnswer>>& promise);
    void setIndexing(bool indexing);
    void waitForQuiet(const std::shared_ptr<QPromise<void>>& promise);

    QThread m_thread;
    QObject* m_context = nullptr;
    std::unique_ptr<Worker> m_worker;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_indexing{false};
    std::atomic<int> m_rebuilds{0};
    std::atomic<quint64> m_queryGeneration{0};

    // Changes handed in and not yet taken by a job; a change of owner starts a new generation.
    QMutex m_pendingMutex;
    struct Pending {
        QHash<QUuid, SearchDocument> changed;
        QSet<QUuid> removed;
        bool isEmpty() const { return changed.isEmpty() && removed.isEmpty(); }
    };
    Pending m_pending;
    quint64 m_pendingGeneration = 0;
    bool m_flushScheduled = false;
};

} // namespace quorvel
