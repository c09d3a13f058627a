#pragma once

#include "base/TaskHandle.h"
#include "notes/RichText.h"
#include "notes/Session.h"
#include "notes/Transcript.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QLocale>
#include <QPageSize>
#include <QString>

#include <optional>

class QTextDocument;

namespace quorvel {

// In menu order. The first four are the classic formats; OpenDocument, Office Open XML and Markdown
// go beyond them. SRT and
// VTT are subtitles made from the note's timestamped transcription rather than from its body.
enum class ExportFormat { pdf, doc, txt, rtf, odt, docx, markdown, srt, vtt };

QList<ExportFormat> allExportFormats();
bool isSubtitleFormat(ExportFormat format);
// Menu label and dialog word: "PDF", "DOC", "TXT", "RTF", "ODT", "DOCX", "Markdown",
// "SRT", "VTT".
QString rawValue(ExportFormat format);
QString fileExtension(ExportFormat format);

// The title with each of : / \ ? % * | " < > replaced by "_"; "Untitled" when that leaves nothing.
QString sanitizedFileName(const QString& title);

// The paper a paged export is laid out on, with margins of one inch on every side.
enum class PaperSize { usLetter, a4 };
// US Letter where the locale measures in US or imperial units or its country uses Letter paper
// (the Americas' Letter countries and the Philippines); A4 everywhere else.
PaperSize defaultPaperSize(const QLocale& locale);
QPageSize pageSizeOf(PaperSize size);

namespace pdfPage {
inline constexpr double kMargin = 72;
// US Letter in points.
inline constexpr double kWidth = 612;
inline constexpr double kHeight = 792;
inline constexpr double kContentWidth = kWidth - 2 * kMargin;   // 468
inline constexpr double kContentHeight = kHeight - 2 * kMargin; // 648
} // namespace pdfPage

// How a file is made beyond its content.
struct ExportOptions {
    // The document's title in its metadata (PDF Title, ODT and DOCX title).
    QString title;
    PaperSize paper = PaperSize::usLetter;
};

class ExportService {
public:
    enum class ExportError { encodingFailed, pdfGenerationFailed, fileWriteFailed };
    static QString description(ExportError error);

    // The result of one export: the written file's name, or the description of what failed.
    struct Outcome {
        bool succeeded = false;
        QString fileName;
        QString errorDescription;
    };

    static ExportService& shared();

    // The body an export of this note writes: the open editor's text when it has any (stored into
    // the note as its body and content, without touching "updated" or saving), else the stored
    // body, else the plain content. Nothing when all are empty.
    static std::optional<RichText> textForExport(Session& note, const std::optional<RichText>& editorText);

    // Conversions; they only read the document, so they run on any thread.
    static std::optional<QByteArray> renderPDF(const QTextDocument& document,
                                               const ExportOptions& options = {});
    // RTF with the images embedded as PNG pictures at the size they are shown.
    static QByteArray rtfData(const QTextDocument& document, const ExportOptions& options = {});
    // RTF content under a .doc name, as written with the UTF-8 character-encoding attribute (which
    // leaves 7-bit RTF as it is).
    static QByteArray docData(const QTextDocument& document, const ExportOptions& options = {});
    // OpenDocument text (Qt's writer), images included.
    static std::optional<QByteArray> odtData(const QTextDocument& document,
                                             const ExportOptions& options = {});
    // Office Open XML (a ZIP package), images included.
    static std::optional<QByteArray> docxData(const QTextDocument& document,
                                              const ExportOptions& options = {});
    // UTF-8 without byte-order mark; image characters are left out.
    static QByteArray txtData(const QTextDocument& document);

    // Markdown of the body; each image becomes a file beside it, "<base name>-image-N.<ext>".
    struct MarkdownFiles {
        QByteArray markdown;
        QList<std::pair<QString, QByteArray>> images;
    };
    static MarkdownFiles markdownData(const QTextDocument& document, const QString& baseName);

    // One timed caption of a transcription, times in milliseconds.
    struct Cue {
        Cue() = default;
        Cue(qint64 start, qint64 end, QString cueText, QString cueSpeaker = {})
            : startMs(start)
            , endMs(end)
            , text(std::move(cueText))
            , speaker(std::move(cueSpeaker)) {}
        qint64 startMs = 0;
        qint64 endMs = 0;
        QString text;
        // Who said it; empty when not known.
        QString speaker;
        bool operator==(const Cue&) const = default;
    };
    // The cues of a transcription: one per "[HH:MM:SS.mmm --> HH:MM:SS.mmm] text" line, with the
    // non-empty lines after it (a translation under a sentence, say) as further lines of its text.
    // HTML entities of the stored text are decoded. Lines before the first timestamp and cues left
    // without any text are dropped.
    static QList<Cue> transcriptionCues(const QString& transcription);
    // The cues of a transcript: its timed lines, never past the audio's end, each line's
    // translation under it, the speaker's name when known.
    static QList<Cue> transcriptCues(const Transcript& transcript);
    // The transcript an export uses: the note's structured one, else one read from the
    // timestamped lines of its text (a translation is the lines under a sentence).
    static Transcript exportTranscript(const Transcript& stored, const QString& transcription);
    static bool hasTimestampedTranscription(const QString& transcription);
    static bool hasSubtitles(const Session& note);
    // UTF-8 without byte-order mark; nothing when there are no cues or the format is not a
    // subtitle format. Speakers: "Name: " before the text in SRT, a voice tag in VTT.
    static std::optional<QByteArray> subtitleData(const QList<Cue>& cues, ExportFormat format);
    static std::optional<QByteArray> subtitleData(const QString& transcription, ExportFormat format);

    // Converts and writes off the main thread. The file is replaced atomically: a failed export
    // leaves an existing file as it was and no partial file behind. A task cancelled before the
    // writer's turn writes nothing; once cancelled its outcome is dropped (not succeeded, no
    // description: there is nothing to tell the user).
    QCoro::Task<Outcome> writeExport(RichText text, ExportFormat format, QString path,
                                     TaskHandle task = TaskHandle(), ExportOptions options = {});
    // The same, blocking, on the calling thread.
    static Outcome writeExportNow(const RichText& text, ExportFormat format, const QString& path,
                                  const ExportOptions& options = {});
    // Subtitles of a transcript, written the same way.
    QCoro::Task<Outcome> writeSubtitles(Transcript transcript, ExportFormat format, QString path);
    static Outcome writeSubtitlesNow(const Transcript& transcript, ExportFormat format, const QString& path);
    static Outcome writeSubtitlesNow(const QString& transcription, ExportFormat format, const QString& path);

private:
    static Outcome writeData(const QByteArray& data, const QList<std::pair<QString, QByteArray>>& besides,
                             const QString& path);
    static Outcome writeDocument(const QTextDocument& document, ExportFormat format, const QString& path,
                                 const ExportOptions& options);
};

} // namespace quorvel
