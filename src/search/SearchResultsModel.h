#pragma once

#include "notes/Session.h"
#include "search/SearchText.h"

#include <QAbstractListModel>
#include <QHash>

namespace quorvel {

class NoteSearch;

// The search results as a list: per row the note, its title and a passage around its first
// match, each with the matched words marked. Passages are made when a row is first asked for,
// so a query that matches thousands of notes costs only the rows on screen.
class SearchResultsModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit SearchResultsModel(NoteSearch& search, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    // DisplayRole: the title (or "Untitled"); ToolTipRole: the passage text.
    QVariant data(const QModelIndex& index, int role) const override;

    SessionPtr session(int row) const;
    int rowOf(const SessionPtr& session) const;
    HighlightedText title(int row) const;
    // From the body, else the transcription, else the summary: whichever matches first; the
    // start of the body or transcription when only the title matched.
    HighlightedText passage(int row) const;

private:
    void reset();

    NoteSearch& m_search;
    SessionList m_rows;
    mutable QHash<int, HighlightedText> m_passages;
};

} // namespace quorvel
