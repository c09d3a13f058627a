#pragma once

#include "search/NoteSearch.h"

#include <QLocale>
#include <QTextOption>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QListView;
class QStackedWidget;

namespace quorvel {

class SearchResultsModel;

// How a result's title, passage or date is laid out: on the interface's side of the row, in the
// reading order of its own text (a German passage in an Arabic interface keeps its full stop at
// its end).
QTextOption searchResultTextOption(const QString& text, Qt::LayoutDirection interface, bool wrap);

// The sidebar's search: a field above the note list; while a query stands its results replace
// the list. Escape clears the query; choosing a result opens the note.
class NoteSearchView : public QWidget {
    Q_OBJECT
public:
    // noteList: the list the results stand in for (shown while no query stands).
    NoteSearchView(NoteSearch& search, QWidget* noteList, std::function<QLocale()> locale,
                   QWidget* parent = nullptr);

    QLineEdit* field() const { return m_field; }
    QListView* resultList() const { return m_results; }
    QLabel* statusLabel() const { return m_status; }
    SearchResultsModel* model() const { return m_model; }
    bool showsResults() const;

    // Ctrl+F: into the field, its text selected.
    void focusField();
    void refresh();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void syncPage();
    void syncStatus();
    void syncSelection();
    void openRow(int row);

    NoteSearch& m_search;
    QLineEdit* m_field;
    QStackedWidget* m_pages;
    QWidget* m_noteList;
    QWidget* m_resultsPage;
    QLabel* m_status;
    QListView* m_results;
    SearchResultsModel* m_model;
    bool m_syncing = false;
};

} // namespace quorvel
