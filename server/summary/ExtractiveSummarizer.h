#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace quorvel::server {

// Extractive summaries: the transcript's sentences are ranked with TextRank and the best ones are
// returned, unchanged and in their original order, under a short heading. Pure functions, thread-safe.
class ExtractiveSummarizer {
public:
    // The text after the first line that is exactly "Transcript:" (surrounding white space ignored); the
    // whole prompt when there is no such line.
    static QString transcriptFromPrompt(const QString& prompt);

    // Sentences of a text: ends at . ! ? … and the full-width 。！？．, and at line breaks.
    static QStringList splitSentences(const QString& text);

    // Markdown summary of a transcript, or nothing when it holds no sentence.
    static std::optional<QString> summarize(const QString& transcript);

    // How many sentences a summary of n sentences keeps.
    static int keptSentenceCount(int sentenceCount);
};

} // namespace quorvel::server
