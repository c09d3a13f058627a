/*
 * Builds one match highlight, dark text on yellow, in three forms: a colour, a character format,
 * and layout format ranges for painting text. highlightMatches applies the same format to a rich
 * or a plain text editor as extra selections. Both overloads share one template, because the two
 * editor classes offer the same document, cursor and extra-selection calls without a common base
 * that declares them.
 */
#include "search/ui/SearchHighlight.h"

#include <QPlainTextEdit>
#include <QTextEdit>

namespace quorvel {

QColor searchHighlightBackground() {
    return QColor(255, 214, 10);
}

QTextCharFormat searchHighlightFormat() {
    QTextCharFormat format;
    format.setBackground(searchHighlightBackground());
    format.setForeground(QColor(Qt::black));
    return format;
}

QList<QTextLayout::FormatRange> highlightFormats(const QList<TextRange>& ranges) {
    QList<QTextLayout::FormatRange> formats;
    for (const TextRange& r : ranges)
        formats.append({int(r.start), int(r.length()), searchHighlightFormat()});
    return formats;
}

namespace {

template <typename Editor> int highlightIn(Editor* editor, const QList<QueryTerm>& terms) {
    QList<QTextEdit::ExtraSelection> marks;
    const QList<TextRange> ranges = findMatches(editor->document()->toPlainText(), terms);
    for (const TextRange& r : ranges) {
        QTextCursor cursor(editor->document());
        cursor.setPosition(int(r.start));
        cursor.setPosition(int(r.end), QTextCursor::KeepAnchor);
        marks.append({cursor, searchHighlightFormat()});
    }
    // Replaces whatever extra selections the editor had, so an empty match list also clears marks
    // left by an earlier search.
    editor->setExtraSelections(marks);
    // With no match, the cursor and the scroll position stay as they were.
    if (!ranges.isEmpty()) {
        QTextCursor first(editor->document());
        first.setPosition(int(ranges.first().start));
        editor->setTextCursor(first);
        editor->ensureCursorVisible();
    }
    return int(ranges.size());
}

} // namespace

int highlightMatches(QTextEdit* editor, const QList<QueryTerm>& terms) {
    return highlightIn(editor, terms);
}

int highlightMatches(QPlainTextEdit* editor, const QList<QueryTerm>& terms) {
    return highlightIn(editor, terms);
}

} // namespace quorvel
