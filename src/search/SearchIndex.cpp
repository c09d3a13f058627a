/*
 * Runs a SearchDatabase on a thread of its own. Every job is queued onto m_context, which lives on
 * that thread, so jobs run one at a time in posting order and the connection is made and used only
 * there. setNotes replaces the note snapshot and synchronizes the index with it; updateNotes
 * merges edits under a mutex and posts one flush per batch; query and settled return futures that
 * later jobs fulfil. A database failure resets the tables and reindexes from the snapshot, until
 * repeated failures make the index unusable.
 */
#include "search/SearchIndex.h"

#include "base/DebugLog.h"

#include <QPromise>

namespace quorvel {

// State of the index thread; only touched there.
struct SearchIndex::Worker {
    QString databasePath;
    int chunkSize = 200;
    // Made by the first job post runs.
    std::unique_ptr<SearchDatabase> db;
    bool usable = false;
    // The notes as last handed in: what a rebuild is made from.
    QHash<QUuid, SearchDocument> notes;
    // Notes still to be written while catching up.
    QList<QUuid> catchUp;
    bool catchUpScheduled = false;
    // Consecutive rebuilds without a successful write in between: a database that fails again
    // right after a rebuild is not rebuilt in a loop.
    int failedRebuilds = 0;
};

namespace {
// QSqlDatabase names are process-wide; the object's address in hex keeps them apart between live
// instances.
QString connectionNameFor(const void* owner) {
    return QStringLiteral("quorvel-search-%1").arg(quintptr(owner), 0, 16);
}
} // namespace

// m_context has no parent and is moved to m_thread, so queued invocations on it run on the index
// thread.
SearchIndex::SearchIndex(const QString& databasePath, int chunkSize, QObject* parent)
    : QObject(parent)
    , m_context(new QObject)
    , m_worker(std::make_unique<Worker>()) {
    m_worker->databasePath = databasePath;
    // At least one note per chunk, so every catch-up job makes progress.
    m_worker->chunkSize = std::max(1, chunkSize);
    m_thread.setObjectName(QStringLiteral("search index"));
    m_context->moveToThread(&m_thread);
    m_thread.start(QThread::LowPriority);
}

// Setting m_stopping first makes jobs that are still queued return at once, so the closing job
// runs nearly immediately. m_context is deleted only after the thread has stopped.
SearchIndex::~SearchIndex() {
    m_stopping = true;
    // The connection belongs to the index thread: it is closed there, as the thread's last job.
    QMetaObject::invokeMethod(
        m_context,
        [this] {
            m_worker->db.reset();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    m_thread.wait();
    delete m_context;
}

// Inside every job a SearchDatabase object exists, whether or not its file opened; nothing runs
// once stopping has begun.
template <typename F> void SearchIndex::post(F&& job) {
    QMetaObject::invokeMethod(
        m_context,
        [this, job = std::forward<F>(job)]() mutable {
            if (m_stopping.load())
                return;
            if (!m_worker->db)
                m_worker->db =
                    std::make_unique<SearchDatabase>(m_worker->databasePath, connectionNameFor(this));
            job();
        },
        Qt::QueuedConnection);
}

// exchange makes the signal fire only on a real change, whichever thread calls it.
void SearchIndex::setIndexing(bool indexing) {
    if (m_indexing.exchange(indexing) != indexing)
        emit indexingChanged(indexing);
}

// Under the mutex, the unwritten changes are taken and the generation is bumped, so a flush job
// already queued for them finds a new generation and returns. This job writes them to the index
// still selected, which is the previous owner's, before switching; the result of that write is
// ignored.
void SearchIndex::setNotes(const QString& ownerKey, QList<SearchDocument> notes) {
    Pending previousOwners;
    {
        QMutexLocker lock(&m_pendingMutex);
        std::swap(previousOwners, m_pending);
        ++m_pendingGeneration;
        m_flushScheduled = false;
    }
    setIndexing(true);
    post([this, ownerKey, notes = std::move(notes), previousOwners = std::move(previousOwners)] {
        Worker& w = *m_worker;
        // Changes saved for the previous owner still go to that owner's index.
        if (w.usable && !previousOwners.isEmpty())
            w.db->apply(previousOwners.changed.values(), previousOwners.removed.values());
        w.notes.clear();
        for (const SearchDocument& note : notes)
            w.notes.insert(note.id, note);
        synchronize(ownerKey);
    });
}

// Example: the index holds A and B, the snapshot holds B with a new digest and C. A is removed
// now, and B and C are queued for catch-up.
void SearchIndex::synchronize(const QString& ownerKey) {
    Worker& w = *m_worker;
    w.catchUp.clear();
    // Each owner starts with a fresh allowance of rebuilds.
    w.failedRebuilds = 0;
    w.usable = !ownerKey.isEmpty() && w.db->isOpen();
    if (!w.usable) {
        debugLog(QStringLiteral("[Search] No index: ") + w.db->lastError());
        setIndexing(false);
        return;
    }
    if (!w.db->setOwner(ownerKey)) {
        rebuild(w.db->lastError());
        return;
    }
    const std::optional<QHash<QUuid, qint64>> indexed = w.db->indexedDigests();
    if (!indexed) {
        rebuild(w.db->lastError());
        return;
    }
    QList<QUuid> removed;
    for (auto it = indexed->constBegin(); it != indexed->constEnd(); ++it) {
        if (!w.notes.contains(it.key()))
            removed.append(it.key());
    }
    if (!removed.isEmpty() && !w.db->apply({}, removed)) {
        rebuild(w.db->lastError());
        return;
    }
    for (auto it = w.notes.constBegin(); it != w.notes.constEnd(); ++it) {
        const auto stored = indexed->constFind(it.key());
        if (stored == indexed->constEnd() || *stored != searchDigest(*it))
            w.catchUp.append(it.key());
    }
    scheduleCatchUp();
}

// failedRebuilds is reset by every successful write and by every synchronize, so the third rebuild
// in a row without a successful write, or a failed reset, gives up. usable then stays false,
// stopping catch-up and flushes, until the next setNotes.
void SearchIndex::rebuild(const QString& reason) {
    Worker& w = *m_worker;
    debugLog(QStringLiteral("[Search] Index missing or damaged, rebuilt from the notes: ") + reason);
    w.catchUp.clear();
    if (++w.failedRebuilds > 2 || !w.db->reset()) {
        debugLog(QStringLiteral("[Search] Index unavailable: ") + w.db->lastError());
        w.usable = false;
        setIndexing(false);
        return;
    }
    // Counted only when the reset succeeded.
    ++m_rebuilds;
    w.catchUp = w.notes.keys();
    scheduleCatchUp();
}

// catchUpScheduled keeps at most one chunk job queued at a time.
void SearchIndex::scheduleCatchUp() {
    Worker& w = *m_worker;
    if (w.catchUp.isEmpty()) {
        setIndexing(false);
        return;
    }
    setIndexing(true);
    // In chunks, each a job of its own, so that questions asked meanwhile are answered between.
    if (!w.catchUpScheduled) {
        w.catchUpScheduled = true;
        post([this] { catchUpChunk(); });
    }
}

void SearchIndex::catchUpChunk() {
    Worker& w = *m_worker;
    w.catchUpScheduled = false;
    if (!w.usable)
        return;
    QList<SearchDocument> docs;
    // Ids of notes deleted meanwhile are skipped, yet they still count towards n.
    const qsizetype n = std::min<qsizetype>(w.chunkSize, w.catchUp.size());
    for (qsizetype i = 0; i < n; ++i) {
        const auto it = w.notes.constFind(w.catchUp.at(i));
        if (it != w.notes.constEnd())
            docs.append(*it);
    }
    w.catchUp.remove(0, n);
    // On failure, rebuild queues every note again, so the ids already taken off catchUp are not
    // lost.
    if (!w.db->apply(docs, {})) {
        rebuild(w.db->lastError());
        return;
    }
    w.failedRebuilds = 0;
    scheduleCatchUp();
}

// Per id, the latest call wins: a change cancels a pending removal and a removal drops a pending
// change. Only the first call after a flush posts a job; later ones merge into m_pending. The
// generation is captured so that an owner change in between makes the job do nothing.
void SearchIndex::updateNotes(QList<SearchDocument> changed, QList<QUuid> removed) {
    if (changed.isEmpty() && removed.isEmpty())
        return;
    quint64 generation = 0;
    bool schedule = false;
    {
        QMutexLocker lock(&m_pendingMutex);
        for (SearchDocument& note : changed) {
            m_pending.removed.remove(note.id);
            m_pending.changed.insert(note.id, std::move(note));
        }
        for (const QUuid& id : removed) {
            m_pending.changed.remove(id);
            m_pending.removed.insert(id);
        }
        generation = m_pendingGeneration;
        schedule = !m_flushScheduled;
        m_flushScheduled = true;
    }
    if (schedule)
        post([this, generation] { flushPending(generation); });
}

void SearchIndex::flushPending(quint64 generation) {
    Pending pending;
    {
        QMutexLocker lock(&m_pendingMutex);
        // Changes of an earlier owner were handed to that owner's setNotes job.
        if (generation != m_pendingGeneration)
            return;
        std::swap(pending, m_pending);
        m_flushScheduled = false;
    }
    Worker& w = *m_worker;
    // The snapshot is updated even when the index is unusable, so a later rebuild uses the newest
    // texts.
    for (auto it = pending.changed.cbegin(); it != pending.changed.cend(); ++it)
        w.notes.insert(it.key(), it.value());
    for (const QUuid& id : std::as_const(pending.removed))
        w.notes.remove(id);
    if (!w.usable)
        return;
    if (!w.db->apply(pending.changed.values(), pending.removed.values())) {
        rebuild(w.db->lastError());
        return;
    }
    w.failedRebuilds = 0;
}

QFuture<SearchAnswer> SearchIndex::query(const QString& expression) {
    auto promise = std::make_shared<QPromise<SearchAnswer>>();
    QFuture<SearchAnswer> future = promise->future();
    promise->start();
    // Incremented on the caller's thread, so answer can tell that a newer question has arrived.
    const quint64 generation = ++m_queryGeneration;
    post([this, expression, generation, promise] { answer(expression, generation, promise); });
    return future;
}

// A failed query marks the answer unavailable and rebuilds the tables.
void SearchIndex::answer(const QString& expression, quint64 generation,
                         const std::shared_ptr<QPromise<SearchAnswer>>& promise) {
    // A later question replaces this one; the asker sees a cancelled future.
    if (generation != m_queryGeneration.load() || promise->isCanceled()) {
        promise->future().cancel();
        promise->finish();
        return;
    }
    Worker& w = *m_worker;
    SearchAnswer result;
    if (!w.usable) {
        result.unavailable = true;
    } else if (std::optional<QList<QUuid>> ids = w.db->query(expression)) {
        result.noteIds = std::move(*ids);
    } else {
        result.unavailable = true;
        rebuild(w.db->lastError());
    }
    promise->addResult(std::move(result));
    promise->finish();
}

QFuture<void> SearchIndex::settled() {
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    waitForQuiet(promise);
    return future;
}

// Requeues itself behind the pending chunk each time, so it finishes once no chunk job is
// scheduled any more.
void SearchIndex::waitForQuiet(const std::shared_ptr<QPromise<void>>& promise) {
    // Catching up posts its next chunk as it goes: wait behind it until none is left. Runs even
    // while stopping, so nobody waits for ever.
    QMetaObject::invokeMethod(
        m_context,
        [this, promise] {
            if (!m_stopping.load() && m_worker->catchUpScheduled)
                waitForQuiet(promise);
            else
                promise->finish();
        },
        Qt::QueuedConnection);
}

} // namespace quorvel
