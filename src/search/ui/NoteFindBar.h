#pragma once

#include "search/SearchText.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QTextEdit;
class QTimer;
class QToolButton;

namespace quorvel {

// Find in this note: a bar over the note's editor, opened with Ctrl+F in the body (the same
// keys elsewhere in the window go to the search across notes). Marks every match with the same
// rules as that search; Enter moves to the next, Shift+Enter to the previous, Escape closes.
class NoteFindBar : public QWidget {
    Q_OBJECT
public:
    // refreshDelay: after an edit of the body, how long the marks wait before they follow it.
    explicit NoteFindBar(QTextEdit* body, int refreshDelayMs = 300, QWidget* parent = nullptr);

    QLineEdit* field() const { return m_field; }
    QLabel* countLabel() const { return m_count; }
    int matchCount() const { return int(m_matches.size()); }
    int currentMatch() const { return m_current; }

    void open();
    void close();
    // Marks terms in the body without opening the bar (a search result was opened); the marks
    // go with the next edit or note.
    void showMatches(const QList<QueryTerm>& terms);
    void clearMatches();
    // Another note is shown: the open bar finds in it, marks of the last one go.
    void noteChanged();
    void refresh();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void find();
    void mark(const QList<QueryTerm>& terms);
    void step(int delta);
    void showCount();

    QTextEdit* m_body;
    QLineEdit* m_field;
    QLabel* m_count;
    QToolButton* m_closeButton;
    QTimer* m_refresh;
    QList<TextRange> m_matches;
    int m_current = -1;
    // Marks shown for an opened search result rather than for the bar.
    bool m_resultMarks = false;
};

} // namespace quorvel
