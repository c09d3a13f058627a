#pragma once

#include "notes/RichText.h"
#include "notes/Transcript.h"

#include <QFlags>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QTextDocument;

namespace quorvel {

class Session;

// The parts of a note a document export can carry. Stored values are used (1, 2, 4, 8).
enum class ExportSection : unsigned { title = 1, body = 2, transcription = 4, summary = 8 };
Q_DECLARE_FLAGS(ExportSections, ExportSection)
Q_DECLARE_OPERATORS_FOR_FLAGS(ExportSections)

// In the order the document and the save panel show them.
inline constexpr ExportSection kExportSectionOrder[] = {ExportSection::title, ExportSection::body,
                                                        ExportSection::transcription, ExportSection::summary};

// What an export of one note can put into the file.
struct ExportContent {
    // The note's title as shown: "Untitled Note" (looked up) when it has none.
    QString title;
    RichText body;
    // The stored readable transcription: "[HH:MM:SS.mmm --> HH:MM:SS.mmm] sentence" lines with
    // translations under their sentence, or plain text.
    QString transcription;
    // The structured transcript when the note has one; it is what the transcription section shows.
    Transcript transcript;
    QString summaryMarkdown;

    bool has(ExportSection section) const;
    // Nothing to export: no body, transcription or summary (a title alone is no content).
    bool isEmpty() const;

    // The body is the open editor's text when it has any (stored into the note as its body and
    // content, without touching "updated" or saving), else the stored body, else the plain content.
    static ExportContent of(Session& note, const std::optional<RichText>& editorText);
};

// The body when it has content, else the transcription, else the summary.
ExportSections defaultExportSections(const ExportContent& content);

// Renders Markdown into a document; the summary section is shown through it. Without one the
// summary goes in as its plain text.
using MarkdownRenderer = std::function<std::unique_ptr<QTextDocument>(const QString& markdown)>;

// The document a document format writes: the title as a heading, the body, then the transcription
// (timestamps and translations marked) and the summary, each under a heading in the interface
// language. A body exported alone has no heading, as it always had.
std::unique_ptr<QTextDocument> buildExportDocument(const ExportContent& content, ExportSections sections,
                                                   const MarkdownRenderer& renderMarkdown = {});

// Looked-up section headings.
QString exportSectionName(ExportSection section);

} // namespace quorvel
