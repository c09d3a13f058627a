/*
 * Shows NoteSearch's current results as a list model and reloads every row whenever resultsChanged
 * fires. Titles are highlighted each time they are asked for, while a passage is built the first
 * time its row is asked for and cached until the next reset.
 */
#include "search/SearchResultsModel.h"

#include "base/TextHelpers.h"
#include "search/NoteSearch.h"
#include "search/SearchDatabase.h"

namespace quorvel {

SearchResultsModel::SearchResultsModel(NoteSearch& search, QObject* parent)
    : QAbstractListModel(parent)
    , m_search(search) {
    connect(&m_search, &NoteSearch::resultsChanged, this, &SearchResultsModel::reset);
    m_rows = m_search.results();
}

void SearchResultsModel::reset() {
    beginResetModel();
    m_rows = m_search.results();
    // The cache is keyed by row, and rows change with the results.
    m_passages.clear();
    endResetModel();
}

int SearchResultsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

SessionPtr SearchResultsModel::session(int row) const {
    return m_rows.value(row);
}

// Compares ids, not pointers, in a linear scan; a null session or one not in the results gives -1.
int SearchResultsModel::rowOf(const SessionPtr& session) const {
    if (!session)
        return -1;
    for (int row = 0; row < m_rows.size(); ++row) {
        if (m_rows.at(row)->id() == session->id())
            return row;
    }
    return -1;
}

HighlightedText SearchResultsModel::title(int row) const {
    const SessionPtr s = session(row);
    if (!s)
        return {};
    if (s->title().isEmpty())
        return {localizedText(QStringLiteral("Untitled")), {}};
    return highlightAll(s->title(), m_search.terms());
}

// The first of body, transcription and summary that yields highlights wins. With none, the passage
// is the start of the body, or of the transcription when the body is blank, without highlights.
// Both outcomes are cached.
HighlightedText SearchResultsModel::passage(int row) const {
    const auto cached = m_passages.constFind(row);
    if (cached != m_passages.constEnd())
        return *cached;
    const SessionPtr s = session(row);
    if (!s)
        return {};
    const QString transcription = searchableTranscription(NoteSearch::documentOf(*s));
    HighlightedText out;
    for (const QString& text : {s->content(), transcription, s->aiSummaryContent()}) {
        out = passageAround(text, m_search.terms());
        if (!out.highlights.isEmpty())
            break;
    }
    if (out.highlights.isEmpty())
        out = passageAround(s->content().trimmed().isEmpty() ? transcription : s->content(), {});
    m_passages.insert(row, out);
    return out;
}

QVariant SearchResultsModel::data(const QModelIndex& index, int role) const {
    // Rows past the end give an empty QVariant.
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    if (role == Qt::DisplayRole)
        return title(index.row()).text;
    if (role == Qt::ToolTipRole)
        return passage(index.row()).text;
    return {};
}

} // namespace quorvel
