#pragma once

#include "notes/RichText.h"

#include <QFont>
#include <QList>
#include <QObject>
#include <QTextOption>

#include <memory>
#include <optional>

class QTextBlock;
class QTextDocument;

namespace quorvel {

// What one paragraph of a document held when it was captured: its text, formats, list and images.
struct CapturedBlock;

// The content of a document being edited at one moment, made in time proportional to what changed
// since the previous snapshot. An immutable value: it may be turned into a RichText on any thread
// while the document goes on being edited.
class RichTextSnapshot {
public:
    RichTextSnapshot() = default;
    // A fresh document with the captured content (a copy of the original one).
    RichText toRichText() const;

private:
    friend class RichTextSnapshotter;

    QList<std::shared_ptr<const CapturedBlock>> m_blocks;
    QFont m_defaultFont;
    double m_documentMargin = 0;
    double m_indentWidth = 0;
    QTextOption m_defaultTextOption;
    // Set instead of the blocks for content paragraphs cannot describe (tables, frames).
    std::optional<RichText> m_whole;
};

// Keeps a capture of every paragraph of a document and refreshes only those an edit touched, so
// taking a snapshot of a long note costs the main thread little more than the edit itself.
// Main thread only (the document's thread).
class RichTextSnapshotter : public QObject {
    Q_OBJECT

public:
    // Captures the whole document now; the document must outlive this object.
    explicit RichTextSnapshotter(QTextDocument& document, QObject* parent = nullptr);

    RichTextSnapshot snapshot();
    // Paragraphs captured again by the snapshots so far, for tests.
    qint64 capturedBlockCount() const { return m_capturedCount; }

private:
    void onContentsChange(int from, int charsRemoved, int charsAdded);
    std::shared_ptr<const CapturedBlock> capture(const QTextBlock& block);

    QTextDocument& m_document;
    // One entry per paragraph; null where an edit made the capture stale.
    QList<std::shared_ptr<const CapturedBlock>> m_blocks;
    // False when the captures may no longer line up with the paragraphs; the next snapshot then
    // captures everything again.
    bool m_aligned = false;
    qint64 m_capturedCount = 0;
};

} // namespace quorvel
