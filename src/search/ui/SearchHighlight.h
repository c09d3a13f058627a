#pragma once

#include "search/SearchText.h"

#include <QColor>
#include <QList>
#include <QTextLayout>

class QPlainTextEdit;
class QTextEdit;

namespace quorvel {

// Marks of matched words: dark text on yellow, legible on light and dark palettes alike.
QColor searchHighlightBackground();
QTextCharFormat searchHighlightFormat();
QList<QTextLayout::FormatRange> highlightFormats(const QList<TextRange>& ranges);

// Marks every match of terms in the editor's text, scrolls the first into view and puts the
// cursor there. Returns the number of matches.
int highlightMatches(QTextEdit* editor, const QList<QueryTerm>& terms);
int highlightMatches(QPlainTextEdit* editor, const QList<QueryTerm>& terms);

} // namespace quorvel
