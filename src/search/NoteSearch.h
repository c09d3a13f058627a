#pragma once

#include "base/TaskHandle.h"
#include "notes/Session.h"
#include "search/SearchText.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QWeakPointer>

#include <optional>

namespace quorvel {

class NoteStore;
class SearchIndex;
class SettingsStore;
struct SearchDocument;

// The search over the signed-in user's notes: keeps the index in step with the note store (all
// notes at each load, the changed and deleted ones after each save has been written) and answers the query
// the user types with the matching notes, most recently changed first. Main thread; the index does its work
// on its own thread and the window never waits for it.
class NoteSearch : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(bool active READ isActive NOTIFY activeChanged)

public:
    enum class Status { idle, searching, found, nothingFound, indexing, unavailable };
    Q_ENUM(Status)
    enum class MatchField { none, body, transcription };
    Q_ENUM(MatchField)

    // settings: where the store writes; each committed write of the notes updates the index.
    NoteSearch(NoteStore& store, SettingsStore& settings, SearchIndex& index, QObject* parent = nullptr);
    ~NoteSearch() override;

    NoteStore& store() const { return m_store; }
    QString query() const { return m_query; }
    // Searches for text; text without a word (empty, spaces) ends the search.
    void setQuery(const QString& text);
    void clear() { setQuery(QString()); }
    // A query stands: the results replace the note list.
    bool isActive() const { return m_active; }
    const QList<QueryTerm>& terms() const { return m_terms; }
    const SessionList& results() const { return m_results; }
    Status status() const { return m_status; }

    // Opens a result: selects the note, then asks the views to show its first match.
    void openResult(const SessionPtr& session);
    // Where a note's first match is shown: the body, else the transcription.
    MatchField firstMatchField(const Session& session) const;

    // The searchable texts of a note as the index stores them.
    static SearchDocument documentOf(const Session& session);

signals:
    void queryChanged();
    void activeChanged();
    void resultsChanged();
    void statusChanged();
    // The note is selected; the view of field highlights the first match of terms() in it.
    void matchRequested(const quorvel::SessionPtr& session, quorvel::NoteSearch::MatchField field);

private:
    void resync();
    void trackSession(const SessionPtr& session);
    void onSaved(const QString& key);
    void runQuery();
    QCoro::Task<> search(TaskHandle task, QString expression);
    void setStatus(Status status);

    NoteStore& m_store;
    SearchIndex& m_index;
    QString m_query;
    bool m_active = false;
    QList<QueryTerm> m_terms;
    SessionList m_results;
    Status m_status = Status::idle;
    std::optional<TaskHandle> m_task;

    // The store's notes as this object last saw them, to tell which were deleted.
    QList<QUuid> m_order;
    // Notes changed since the last save; each session is connected once, when first seen.
    QHash<QUuid, QWeakPointer<Session>> m_changed;
    QHash<QUuid, QMetaObject::Connection> m_tracked;
    QList<QUuid> m_removed;
    QString m_owner;
};

} // namespace quorvel
