/*
 * Gathers what one note can export and assembles the document that the document formats write.
 * ExportContent::of collects the title, body, stored transcription text, structured transcript and
 * summary Markdown from a session, and has() decides for each section whether there is anything to
 * show. buildExportDocument walks the chosen sections in a fixed order (title, body,
 * transcription, summary) and feeds them to a Builder. The Builder owns one cursor on the new
 * document and tracks whether the document is still empty, so that the first block reuses the
 * document's initial block instead of leaving an empty line above it. The transcription goes in as
 * timed paragraphs marked by speaker, or as plain paragraphs when no timestamps can be found.
 */
#include "notes/ExportDocument.h"

#include "base/TextHelpers.h"
#include "notes/ExportService.h"
#include "notes/Session.h"

#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>

namespace quorvel {

// The transcription counts when the structured transcript has lines or the stored text has
// anything besides whitespace. The summary is tested trimmed, and the body by RichText's own
// emptiness.
bool ExportContent::has(ExportSection section) const {
    switch (section) {
    case ExportSection::title:
        return !title.isEmpty();
    case ExportSection::body:
        return !body.isEmpty();
    case ExportSection::transcription:
        return !transcript.isEmpty() || !transcription.trimmed().isEmpty();
    case ExportSection::summary:
        return !summaryMarkdown.trimmed().isEmpty();
    }
    // Reached only for a value outside the four named sections.
    return false;
}

bool ExportContent::isEmpty() const {
    return !has(ExportSection::body) && !has(ExportSection::transcription) && !has(ExportSection::summary);
}

// Finding the body can write the editor's text into the note as a side effect
// (ExportService::textForExport). When it yields nothing, the body stays default-constructed, so
// has(body) is false.
ExportContent ExportContent::of(Session& note, const std::optional<RichText>& editorText) {
    ExportContent content;
    content.title = note.title().isEmpty() ? localizedText(QStringLiteral("Untitled Note")) : note.title();
    if (std::optional<RichText> body = ExportService::textForExport(note, editorText))
        content.body = *body;
    content.transcription = note.transcriptionContent();
    content.transcript = note.transcript();
    content.summaryMarkdown = note.aiSummaryContent();
    return content;
}

// Returns a single flag: the first section with content, in the order body, transcription,
// summary. When none has any, the body is chosen anyway, so the result is never an empty set.
ExportSections defaultExportSections(const ExportContent& content) {
    for (ExportSection section : {ExportSection::body, ExportSection::transcription, ExportSection::summary})
        if (content.has(section))
            return section;
    return ExportSection::body;
}

QString exportSectionName(ExportSection section) {
    switch (section) {
    case ExportSection::title:
        return localizedText(QStringLiteral("Title"));
    case ExportSection::body:
        return localizedText(QStringLiteral("Notes"));
    case ExportSection::transcription:
        return localizedText(QStringLiteral("Transcription"));
    case ExportSection::summary:
        return localizedText(QStringLiteral("AI Summary"));
    }
    return {};
}

namespace {

// The title heading (level 1) and the section headings (level 2) differ only in size; timestamps
// and translations share the grey.
constexpr double kTitlePointSize = 20;
constexpr double kHeadingPointSize = 15;
const QColor kSecondaryText(100, 100, 100);

// Appends blocks to one document through a single cursor that stays at its end. m_empty is true
// until the first block is written. A fresh document already holds one empty block, and the first
// heading, paragraph or document takes that block over instead of inserting a new one after it.
class Builder {
public:
    explicit Builder(QTextDocument& document)
        : m_document(document)
        , m_cursor(&document) {}

    void heading(const QString& text, int level) {
        QTextBlockFormat block;
        block.setHeadingLevel(level);
        // The first block has no space above it; each later heading sits 12 points below what
        // precedes it.
        block.setTopMargin(m_empty ? 0 : 12);
        block.setBottomMargin(6);
        QTextCharFormat chars;
        chars.setFontWeight(QFont::Bold);
        // Level 1 is the 20-point title, and every other level gets 15 points.
        chars.setFontPointSize(level == 1 ? kTitlePointSize : kHeadingPointSize);
        newBlock(block, chars);
        // The heading format is passed again with the text, so the letters are bold and sized on
        // both paths of newBlock.
        m_cursor.insertText(text, chars);
    }

    // Each run is inserted with its own format, so a timestamp, a speaker and a sentence can share
    // one block. The block starts from a default char format, so nothing carries over from the
    // previous block.
    void paragraph(const QList<std::pair<QString, QTextCharFormat>>& runs,
                   const QTextBlockFormat& block = {}) {
        newBlock(block, QTextCharFormat());
        for (const auto& [text, format] : runs)
            m_cursor.insertText(text, format);
    }

    // Unlike newBlock, this inserts an empty block with default formats and lets the fragment fill
    // it. Into an empty document the fragment goes straight into the initial block.
    void document(const QTextDocument& source) {
        if (!m_empty)
            m_cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
        // A fragment brings formats, lists, tables and image characters; the image files come as
        // resources of their own.
        copyResources(source);
        // Where the fragment's first block begins, for the block-format correction below.
        const int start = m_cursor.position();
        m_cursor.insertFragment(QTextDocumentFragment(&source));
        // The first block takes the format of the block it lands in: a summary that opens with a
        // heading kept only its bold letters, and Markdown wrote them as a bold line.
        if (!source.begin().textList()) {
            QTextCursor first(m_cursor.document());
            first.setPosition(start);
            first.setBlockFormat(source.begin().blockFormat());
        }
        // From here on, headings and paragraphs insert a new block after the fragment instead of
        // writing into it.
        m_empty = false;
    }

private:
    // On an empty document the block and char formats are set on the existing block. Otherwise a
    // new block is inserted with them.
    void newBlock(const QTextBlockFormat& block, const QTextCharFormat& chars) {
        if (m_empty) {
            m_cursor.setBlockFormat(block);
            m_cursor.setBlockCharFormat(chars);
            m_empty = false;
        } else {
            m_cursor.insertBlock(block, chars);
        }
    }

    // Walks every fragment of the source. An image character names its resource by URL, and only
    // names the source can resolve are added to the target under the same name, so the copied
    // image characters find their data. A name met twice is added again with the same data.
    void copyResources(const QTextDocument& source) {
        for (QTextBlock block = source.begin(); block.isValid(); block = block.next())
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat format = it.fragment().charFormat();
                if (!format.isImageFormat())
                    continue;
                const QUrl name(format.toImageFormat().name());
                const QVariant resource = source.resource(QTextDocument::ImageResource, name);
                if (resource.isValid())
                    m_document.addResource(QTextDocument::ImageResource, name, resource);
            }
    }

    QTextDocument& m_document;
    QTextCursor m_cursor;
    bool m_empty = true;
};

// Whole hours, minutes and seconds, with the milliseconds dropped; hours have at least two digits
// and can have more. Example: 3 725 400 ms gives 01:02:05.
QString clockTime(qint64 ms) {
    return QStringLiteral("%1:%2:%3")
        .arg(ms / 3600000, 2, 10, QChar(u'0'))
        .arg(ms / 60000 % 60, 2, 10, QChar(u'0'))
        .arg(ms / 1000 % 60, 2, 10, QChar(u'0'));
}

// Uses the structured transcript, or cues parsed from the stored text, clamped to the audio. Each
// line becomes one paragraph of up to three runs: a grey "[HH:MM:SS]" start, a bold speaker name
// and the plain text. A translation follows as an indented italic grey paragraph.
void addTranscription(Builder& builder, const ExportContent& content) {
    QTextCharFormat plain;
    QTextCharFormat time;
    time.setForeground(kSecondaryText);
    QTextCharFormat speaker;
    speaker.setFontWeight(QFont::Bold);
    QTextCharFormat translation;
    translation.setFontItalic(true);
    translation.setForeground(kSecondaryText);
    QTextBlockFormat indented;
    indented.setLeftMargin(18);

    const Transcript transcript =
        ExportService::exportTranscript(content.transcript, content.transcription).clampedToAudio();
    // Neither structured lines nor any parsable timestamp.
    if (transcript.isEmpty()) {
        // Text without timestamps: its paragraphs as they are.
        static const QRegularExpression lineBreak(QStringLiteral(R"(\r\n|[\r\n\x{2028}\x{2029}])"));
        // Entities are decoded as the stored text keeps them. Lines are trimmed and blank ones
        // dropped.
        for (const QString& line : decodeHTMLEntities(content.transcription).split(lineBreak))
            if (!line.trimmed().isEmpty())
                builder.paragraph({{line.trimmed(), plain}});
        return;
    }
    // -1 matches no speaker index, so the first line with a speaker always shows its name.
    int previousSpeaker = -1;
    for (const TranscriptLine& line : transcript.lines) {
        QList<std::pair<QString, QTextCharFormat>> runs;
        // A negative start means no known time, and then there is no timestamp run. Example: a
        // start of 65.4 s rounds to 65 400 ms and shows "[00:01:05] ".
        if (line.start >= 0)
            runs.append({QStringLiteral("[%1] ").arg(clockTime(qRound64(line.start * 1000))), time});
        // A name where the speaker changes, as a reader of a dialogue expects.
        if (line.speaker >= 0 && line.speaker != previousSpeaker)
            runs.append({transcript.speakerName(line.speaker) + QStringLiteral(": "), speaker});
        // Updated for lines without a speaker too, so a speaker who returns after an unattributed
        // line is named again.
        previousSpeaker = line.speaker;
        runs.append({line.text.trimmed(), plain});
        builder.paragraph(runs);
        if (!line.translation.trimmed().isEmpty())
            builder.paragraph(
                {{localizedText(QStringLiteral("Translation: %1")).arg(line.translation.trimmed()),
                  translation}},
                indented);
    }
}

} // namespace

// A section that was picked but has no content is skipped entirely, heading included.
// contentSections counts only body, transcription and summary. Example: body and summary picked
// and both present give 2, so the body gets its "Notes" heading; the body alone gives 1 and goes
// in bare.
std::unique_ptr<QTextDocument> buildExportDocument(const ExportContent& content, ExportSections sections,
                                                   const MarkdownRenderer& renderMarkdown) {
    auto document = std::make_unique<QTextDocument>();
    Builder builder(*document);
    int contentSections = 0;
    for (ExportSection section : {ExportSection::body, ExportSection::transcription, ExportSection::summary})
        if (sections.testFlag(section) && content.has(section))
            ++contentSections;
    // The body alone is the note itself; beside other sections it is one of them.
    const bool headedBody = contentSections > 1;

    if (sections.testFlag(ExportSection::title) && content.has(ExportSection::title))
        builder.heading(content.title, 1);
    if (sections.testFlag(ExportSection::body) && content.has(ExportSection::body)) {
        if (headedBody)
            builder.heading(exportSectionName(ExportSection::body), 2);
        builder.document(*content.body.document());
    }
    if (sections.testFlag(ExportSection::transcription) && content.has(ExportSection::transcription)) {
        builder.heading(exportSectionName(ExportSection::transcription), 2);
        addTranscription(builder, content);
    }
    if (sections.testFlag(ExportSection::summary) && content.has(ExportSection::summary)) {
        builder.heading(exportSectionName(ExportSection::summary), 2);
        // Without a renderer, the Markdown source goes in as plain text with its marks as they
        // are.
        if (renderMarkdown) {
            const std::unique_ptr<QTextDocument> rendered = renderMarkdown(content.summaryMarkdown);
            builder.document(*rendered);
        } else {
            builder.paragraph({{content.summaryMarkdown, QTextCharFormat()}});
        }
    }
    return document;
}

} // namespace quorvel
