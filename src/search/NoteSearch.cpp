/*
 * Keeps a SearchIndex in step with the NoteStore and runs the user's query against it. A full
 * resync sends every note when the store loads or resets. Between saves, store and Session signals
 * record the notes that changed or were removed, and onSaved sends just those once the settings
 * store reports the store's save key. runQuery cancels any running search and starts the search
 * coroutine, which maps the returned ids back to live sessions and sets the status.
 */
#include "search/NoteSearch.h"

#include "base/Async.h"
#include "base/SettingsStore.h"
#include "base/TextHelpers.h"
#include "notes/NoteStore.h"
#include "search/SearchIndex.h"

#include <QHash>

namespace quorvel {

NoteSearch::NoteSearch(NoteStore& store, SettingsStore& settings, SearchIndex& index, QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_index(index) {
    connect(&m_store, &NoteStore::sessionsReset, this, &NoteSearch::resync);
    connect(&m_store, &NoteStore::sessionInserted, this, [this](int at) {
        const SessionPtr session = m_store.sessionAt(at);
        if (!session)
            return;
        // m_order mirrors the store's row order, because a removal reports only a row and must be
        // mapped back to an id.
        m_order.insert(at, session->id());
        // A new note counts as changed, so the next save indexes it.
        m_changed.insert(session->id(), session.toWeakRef());
        trackSession(session);
    });
    connect(&m_store, &NoteStore::sessionRemoved, this, [this](int at) {
        if (at < 0 || at >= m_order.size())
            return;
        const QUuid id = m_order.takeAt(at);
        m_changed.remove(id);
        // take() removes the stored connection while the note's changed signal is disconnected.
        disconnect(m_tracked.take(id));
        m_removed.append(id);
        // The list no longer shows it; neither do the results.
        if (m_results.removeIf([&id](const SessionPtr& s) { return s->id() == id; }) > 0)
            emit resultsChanged();
    });
    // Emitted on the store's writer thread once a save is on disk; handled here on this thread.
    connect(&settings, &SettingsStore::valueChanged, this, &NoteSearch::onSaved);
    // Answers given while the index caught up may have missed notes: ask again once it has.
    connect(&m_index, &SearchIndex::indexingChanged, this, [this](bool indexing) {
        // Only a standing query is rerun; with no query there are no results to refresh.
        if (!indexing && m_active)
            runQuery();
    });
    resync();
}

NoteSearch::~NoteSearch() {
    // Cancelling lets a search still waiting end without an answer.
    if (m_task)
        m_task->cancel();
}

SearchDocument NoteSearch::documentOf(const Session& s) {
    // Copies share the note's strings and lists: nothing here reads the texts, the index thread does.
    return {
        s.id(),        s.updatedAt(), s.title(), s.content(), s.transcriptionContent(), s.aiSummaryContent(),
        s.transcript()};
}

void NoteSearch::trackSession(const SessionPtr& session) {
    const QUuid id = session->id();
    // Dropping any earlier connection first means a note seen again stays tracked by a single
    // connection.
    disconnect(m_tracked.value(id));
    m_tracked.insert(id, connect(session.data(), &Session::changed, this,
                                 [this, id, weak = session.toWeakRef()] { m_changed.insert(id, weak); }));
}

void NoteSearch::resync() {
    for (const QMetaObject::Connection& connection : std::as_const(m_tracked))
        disconnect(connection);
    m_tracked.clear();
    m_order.clear();
    m_changed.clear();
    m_removed.clear();
    QList<SearchDocument> documents;
    documents.reserve(m_store.count());
    for (const SessionPtr& session : m_store.sessions()) {
        m_order.append(session->id());
        documents.append(documentOf(*session));
        trackSession(session);
    }
    // The save key recorded here is what onSaved compares to tell a routine save from a change of
    // owner.
    m_owner = m_store.saveKey();
    m_index.setNotes(m_owner, std::move(documents));
    if (!m_results.isEmpty()) {
        m_results.clear();
        emit resultsChanged();
    }
    if (m_active)
        runQuery();
}

void NoteSearch::onSaved(const QString& key) {
    // Saves under another key, or under no key, are ignored.
    if (key.isEmpty() || key != m_store.saveKey())
        return;
    // A first note made for a user who had none gives the list its owner without a reload.
    if (key != m_owner) {
        resync();
        return;
    }
    if (m_changed.isEmpty() && m_removed.isEmpty())
        return;
    QList<SearchDocument> changed;
    changed.reserve(m_changed.size());
    for (const QWeakPointer<Session>& weak : std::as_const(m_changed)) {
        if (const SessionPtr session = weak.toStrongRef())
            changed.append(documentOf(*session));
    }
    // Deleted notes are sent even when no note changed; both lists are cleared only after the
    // update has been handed to the index.
    m_index.updateNotes(std::move(changed), m_removed);
    m_changed.clear();
    m_removed.clear();
    // The standing results follow the edit; the question goes behind the update.
    if (m_active)
        runQuery();
}

void NoteSearch::setStatus(Status status) {
    if (m_status == status)
        return;
    m_status = status;
    emit statusChanged();
}

void NoteSearch::setQuery(const QString& text) {
    if (text == m_query)
        return;
    m_query = text;
    m_terms = parseQuery(text);
    emit queryChanged();
    const bool active = !text.trimmed().isEmpty();
    if (active != m_active) {
        m_active = active;
        emit activeChanged();
    }
    runQuery();
}

void NoteSearch::runQuery() {
    if (m_task)
        m_task->cancel();
    m_task.reset();
    // An active query with no terms shows nothing found, and an empty query returns the status to
    // idle.
    if (!m_active || m_terms.isEmpty()) {
        if (!m_results.isEmpty()) {
            m_results.clear();
            emit resultsChanged();
        }
        setStatus(m_active ? Status::nothingFound : Status::idle);
        return;
    }
    // The previous results stay on screen until the answer replaces them.
    setStatus(Status::searching);
    // Each search gets a fresh handle; the old one was cancelled above, so its answer is dropped.
    m_task = TaskHandle();
    search(*m_task, ftsExpression(m_terms));
}

QCoro::Task<> NoteSearch::search(TaskHandle task, QString expression) {
    QFuture<SearchAnswer> future = m_index.query(expression);
    QCoro::Task<std::optional<SearchAnswer>> waiting = awaitFuture(task, future);
    const std::optional<SearchAnswer> answer = co_await waiting;
    if (!answer)
        co_return; // replaced by a newer question, or the search was closed
    QHash<QUuid, SessionPtr> byId;
    // Ids are mapped to the store's current sessions, so notes deleted since the index answered
    // drop out and the index's order is kept.
    byId.reserve(m_store.count());
    for (const SessionPtr& session : m_store.sessions())
        byId.insert(session->id(), session);
    SessionList results;
    results.reserve(answer->noteIds.size());
    for (const QUuid& id : answer->noteIds) {
        if (const SessionPtr session = byId.value(id))
            results.append(session);
    }
    m_results = std::move(results);
    emit resultsChanged();
    // An unavailable index reports indexing while it is still catching up. Otherwise, ongoing
    // indexing outranks found or nothing found, since the answer may be incomplete.
    if (answer->unavailable)
        setStatus(m_index.isIndexing() ? Status::indexing : Status::unavailable);
    else if (m_index.isIndexing())
        setStatus(Status::indexing);
    else
        setStatus(m_results.isEmpty() ? Status::nothingFound : Status::found);
}

NoteSearch::MatchField NoteSearch::firstMatchField(const Session& session) const {
    if (!findMatches(session.content(), m_terms).isEmpty())
        return MatchField::body;
    // Entities are decoded first, so a term can match transcription text stored in encoded form.
    if (!findMatches(decodeHTMLEntities(session.transcriptionContent()), m_terms).isEmpty())
        return MatchField::transcription;
    return MatchField::none;
}

void NoteSearch::openResult(const SessionPtr& session) {
    if (!session)
        return;
    m_store.setSelectedSession(session);
    emit matchRequested(session, firstMatchField(*session));
}

} // namespace quorvel
