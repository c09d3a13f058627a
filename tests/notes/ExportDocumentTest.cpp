/*
 * Tests how a note's content becomes an export. It covers which sections are picked by default and
 * which are remembered, how the picked sections are laid out under headings in one QTextDocument,
 * and how that document is written as plain text, Markdown, RTF and PDF. Most tests build an
 * ExportContent, pass it with a section set to buildExportDocument, and then either read the
 * document back or hand it to ExportService for bytes or a file. The ExportChoice tests share one
 * SettingsStore in a temporary data directory, so a remember() in one scope is what the next
 * constructor reads.
 */
#include "notes/ExportDocument.h"
#include "base/SettingsStore.h"
#include "notes/ExportChoice.h"
#include "notes/ExportService.h"
#include "notes/RichTextAttachments.h"
#include "notes/RtfReader.h"
#include "notes/Session.h"
#include "summary/MarkdownDocument.h"

#include "ExportTestTools.h"
#include "support/TemporaryDataDir.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextList>

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::exporttest;

namespace {

// Two timed cues, where the untimed line after the first cue is its translation. The tests expect
// each time cut to whole seconds, so 00:00:01.250 shows as [00:00:01] and 00:01:05.000 as
// [00:01:05]. They also expect the second line to appear as 'Translation: Good day.'.
const QString kTimed = QStringLiteral("[00:00:01.250 --> 00:00:03.000] Guten Tag.\nGood day.\n"
                                      "[00:01:05.000 --> 00:01:07.000] Wie geht es?");

// Builds a note titled 'Weekly sync' in which body, transcription and summary are each present
// only when their flag is set. The title is always set, so contentWith(false, false, false) is the
// title-only case that the tests expect to count as empty.
ExportContent contentWith(bool body, bool transcription, bool summary) {
    ExportContent content;
    content.title = QStringLiteral("Weekly sync");
    if (body)
        content.body = RichText::fromPlainText(QStringLiteral("Body text"));
    if (transcription)
        content.transcription = kTimed;
    if (summary)
        content.summaryMarkdown = QStringLiteral("**Decision**: ship it");
    return content;
}

// Renders summary Markdown through MarkdownDocument, so the export sees the summary as formatted
// text with bold runs, headings and lists rather than raw marks. The caller owns the returned
// document.
MarkdownRenderer markdownRenderer() {
    return [](const QString& markdown) {
        auto document = std::make_unique<MarkdownDocument>();
        document->render(markdown);
        return std::unique_ptr<QTextDocument>(std::move(document));
    };
}

// The expected default is the body when there is one. Otherwise it is the transcription, even when
// a summary exists too, and otherwise the summary. A title alone makes the content empty, yet the
// default section is still body.
TEST(ExportSections, DefaultIsTheBodyElseTheTranscriptionAndOnlyNothingAtAllIsEmpty) {
    const struct {
        const char* name;
        ExportContent content;
        ExportSections expected;
        bool empty;
    } cases[] = {
        {"body and transcription", contentWith(true, true, false), ExportSection::body, false},
        {"transcription only", contentWith(false, true, true), ExportSection::transcription, false},
        {"summary only", contentWith(false, false, true), ExportSection::summary, false},
        {"title only", contentWith(false, false, false), ExportSection::body, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(defaultExportSections(c.content), c.expected) << c.name;
        EXPECT_EQ(c.content.isEmpty(), c.empty) << c.name;
    }
}

// Goes through Session and ExportContent::of rather than contentWith, so a note holding only a
// stored transcription must still reach the text file. The lone transcription section keeps its
// 'Transcription' heading.
TEST(ExportSections, ANoteWithOnlyATranscriptionExportsTheTranscription) {
    Session note(QStringLiteral("Lecture"));
    note.setTranscriptionContent(kTimed);
    const ExportContent content = ExportContent::of(note, std::nullopt);
    ASSERT_FALSE(content.isEmpty());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("lecture.txt"));
    const RichText document(buildExportDocument(content, defaultExportSections(content)));
    ASSERT_TRUE(ExportService::writeExportNow(document, ExportFormat::txt, path).succeeded);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()),
              QStringLiteral(
                  "Transcription\n[00:00:01] Guten Tag.\nTranslation: Good day.\n[00:01:05] Wie geht es?"));
}

TEST(ExportSections, TheDocumentHoldsThePickedSectionsUnderTheirHeadings) {
    // The expected strings show when headings appear. Body alone, or body with only the title, has
    // no 'Notes' heading, but body next to other sections is put under 'Notes'. Transcription and
    // summary keep their headings even alone, and the title comes first on its own line.
    ExportContent content = contentWith(true, true, true);
    const struct {
        const char* name;
        ExportSections sections;
        QString expected;
    } cases[] = {
        {"body alone, as always", ExportSection::body, QStringLiteral("Body text")},
        {"title and body", ExportSection::title | ExportSection::body,
         QStringLiteral("Weekly sync\nBody text")},
        {"everything",
         ExportSection::title | ExportSection::body | ExportSection::transcription | ExportSection::summary,
         QStringLiteral(
             "Weekly sync\nNotes\nBody text\nTranscription\n[00:00:01] Guten Tag.\nTranslation: Good "
             "day.\n[00:01:05] Wie geht es?\nAI Summary\nDecision: ship it")},
        {"summary alone", ExportSection::summary, QStringLiteral("AI Summary\nDecision: ship it")},
    };
    for (const auto& c : cases) {
        const std::unique_ptr<QTextDocument> document =
            buildExportDocument(content, c.sections, markdownRenderer());
        // toPlainText separates blocks with U+2029. Turning those separators into newlines lets
        // the expected strings be written with \n.
        EXPECT_EQ(document->toPlainText().replace(QChar::ParagraphSeparator, u'\n'), c.expected) << c.name;
    }

    // Headings are headings, the summary's Markdown is rendered, translations are set apart.
    const std::unique_ptr<QTextDocument> document = buildExportDocument(
        content, ExportSection::title | ExportSection::transcription | ExportSection::summary,
        markdownRenderer());
    // Blocks are looked up by their text. Each text here is unique; a repeated text would keep
    // only the last block with it.
    QHash<QString, QTextBlock> blocks;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        blocks.insert(block.text(), block);
    // The title is expected as a level 1 heading and each section heading at level 2.
    EXPECT_EQ(blocks.value(QStringLiteral("Weekly sync")).blockFormat().headingLevel(), 1);
    EXPECT_EQ(blocks.value(QStringLiteral("Transcription")).blockFormat().headingLevel(), 2);
    EXPECT_EQ(blocks.value(QStringLiteral("AI Summary")).blockFormat().headingLevel(), 2);
    const QTextBlock summary = blocks.value(QStringLiteral("Decision: ship it"));
    ASSERT_TRUE(summary.isValid());
    // The summary's **Decision** must become a bold first fragment with the asterisks gone.
    EXPECT_EQ(summary.begin().fragment().text(), QStringLiteral("Decision"));
    EXPECT_EQ(summary.begin().fragment().charFormat().fontWeight(), QFont::Bold);
    const QTextBlock translation = blocks.value(QStringLiteral("Translation: Good day."));
    ASSERT_TRUE(translation.isValid());
    // Translation lines are set in italics.
    EXPECT_TRUE(translation.begin().fragment().charFormat().fontItalic());
}

// Sections picked in one ExportChoice are stored by remember() and come back in the next
// ExportChoice, even for another format, as long as they include a section this note has content
// for. Otherwise the default applies.
TEST(ExportChoice, RemembersThePickedSectionsWhileTheyBringSomethingOfTheNote) {
    test::TemporaryDataDir dataDir;
    SettingsStore settings(dataDir.settingsPath());
    const QLocale germany(QLocale::German, QLocale::Germany);
    {
        ExportChoice choice(settings, contentWith(true, true, true), ExportFormat::pdf, germany);
        EXPECT_EQ(choice.sections(), ExportSections(ExportSection::body));
        EXPECT_TRUE(choice.setIncluded(ExportSection::transcription, true));
        EXPECT_TRUE(choice.setIncluded(ExportSection::title, true));
        // The last section with content cannot go: the file would be empty.
        EXPECT_TRUE(choice.setIncluded(ExportSection::body, false));
        // The title does not count as content, and the body is already off. Dropping the
        // transcription would leave nothing, so setIncluded returns false and the set stays title
        // | transcription.
        EXPECT_FALSE(choice.setIncluded(ExportSection::transcription, false));
        EXPECT_EQ(choice.sections(), ExportSection::title | ExportSection::transcription);
        choice.remember();
    }
    {
        ExportChoice choice(settings, contentWith(true, true, false), ExportFormat::odt, germany);
        // The remembered title | transcription is restored because this note has a transcription.
        EXPECT_EQ(choice.sections(), ExportSection::title | ExportSection::transcription);
    }
    {
        // The remembered choice has nothing of a body-only note: the default serves.
        ExportChoice choice(settings, contentWith(true, false, false), ExportFormat::rtf, germany);
        EXPECT_EQ(choice.sections(), ExportSections(ExportSection::body));
        EXPECT_FALSE(choice.isAvailable(ExportSection::transcription));
        // The body is the only content here, so it cannot be switched off.
        EXPECT_FALSE(choice.setIncluded(ExportSection::body, false));
    }
}

TEST(ExportChoice, PaperFollowsTheLocaleUnlessTheUserPickedAnother) {
    const struct {
        QLocale locale;
        PaperSize expected;
    } locales[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), PaperSize::usLetter},
        {QLocale(QLocale::English, QLocale::Canada), PaperSize::usLetter},
        {QLocale(QLocale::French, QLocale::Canada), PaperSize::usLetter},
        {QLocale(QLocale::Spanish, QLocale::Mexico), PaperSize::usLetter},
        {QLocale(QLocale::English, QLocale::UnitedKingdom), PaperSize::a4},
        {QLocale(QLocale::German, QLocale::Germany), PaperSize::a4},
        {QLocale(QLocale::Japanese, QLocale::Japan), PaperSize::a4},
        {QLocale(QLocale::Arabic, QLocale::Egypt), PaperSize::a4},
    };
    // Letter is expected for the US, for Canada in either language and for Mexico; A4 for every
    // other locale listed.
    for (const auto& c : locales)
        EXPECT_EQ(defaultPaperSize(c.locale), c.expected) << c.locale.name().toStdString();

    test::TemporaryDataDir dataDir;
    SettingsStore settings(dataDir.settingsPath());
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    const QLocale germany(QLocale::German, QLocale::Germany);
    {
        ExportChoice choice(settings, contentWith(true, false, false), ExportFormat::pdf, us);
        EXPECT_TRUE(choice.offersPaperSize());
        EXPECT_EQ(choice.paperSize(), PaperSize::usLetter);
        // A4 under a US locale differs from that locale's default, so remember() stores it and the
        // next US choice starts on A4.
        choice.setPaperSize(PaperSize::a4);
        choice.remember();
    }
    EXPECT_EQ(ExportChoice(settings, contentWith(true, false, false), ExportFormat::pdf, us).paperSize(),
              PaperSize::a4);
    {
        // Picking the locale's own paper again forgets the departure.
        ExportChoice choice(settings, contentWith(true, false, false), ExportFormat::pdf, germany);
        // A4 here is both Germany's default and the remembered paper. remember() then records no
        // departure, so the next US choice falls back to letter.
        EXPECT_EQ(choice.paperSize(), PaperSize::a4);
        choice.remember();
    }
    EXPECT_EQ(ExportChoice(settings, contentWith(true, false, false), ExportFormat::pdf, us).paperSize(),
              PaperSize::usLetter);
    // Plain text offers no paper size, and SRT output offers no choice of sections.
    EXPECT_FALSE(
        ExportChoice(settings, contentWith(true, false, false), ExportFormat::txt, us).offersPaperSize());
    EXPECT_FALSE(
        ExportChoice(settings, contentWith(true, true, false), ExportFormat::srt, us).offersSections());
}

// Each paper size rewrites the same path. pdfinfo's report is then checked for the title,
// 'Quorvel' as creator, a creation date and the page size in points.
TEST(ExportPdf, MetadataCarriesTitleCreatorAndDateAndThePaperIsThePickedOne) {
    QUORVEL_REQUIRE_TOOL("pdfinfo");
    QTemporaryDir dir;
    const struct {
        PaperSize paper;
        const char* pageSize;
    } papers[] = {{PaperSize::usLetter, "612 x 792 pts (letter)"}, {PaperSize::a4, "595 x 842 pts (A4)"}};
    for (const auto& c : papers) {
        const QString path = dir.filePath(QStringLiteral("note.pdf"));
        ASSERT_TRUE(ExportService::writeExportNow(RichText::fromPlainText(QStringLiteral("Text")),
                                                  ExportFormat::pdf, path,
                                                  ExportOptions{QStringLiteral("Quarterly Review"), c.paper})
                        .succeeded);
        const QString info = run(QStringLiteral("pdfinfo"), {path});
        EXPECT_TRUE(info.contains(QRegularExpression(QStringLiteral("Title:\\s+Quarterly Review\\n"))))
            << info.toStdString();
        EXPECT_TRUE(info.contains(QRegularExpression(QStringLiteral("Creator:\\s+Quorvel\\n"))))
            << info.toStdString();
        EXPECT_TRUE(info.contains(QRegularExpression(QStringLiteral("CreationDate:\\s+\\S+"))))
            << info.toStdString();
        EXPECT_TRUE(info.contains(QRegularExpression(QStringLiteral("Page size:\\s+") +
                                                     QRegularExpression::escape(QLatin1String(c.pageSize)))))
            << info.toStdString();
    }
}

TEST(ExportRtf, ImagesAreEmbeddedAsPngPicturesThatOurReaderReadsBack) {
    // Three images go into one RTF: a 40x20 PNG shown at 80x40, a JPEG, and a PNG wider than the
    // page. The RTF is then read back with rtf::read to compare text, pixels and shown sizes.
    const QByteArray png = pngBytes(40, 20, QColor(200, 30, 30));
    QImage photo(30, 30, QImage::Format_RGB32);
    photo.fill(QColor(20, 20, 200));
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        photo.save(&buffer, "JPEG");
    }
    const QByteArray wide = pngBytes(1000, 500);
    const RichText text = body([&](QTextDocument& d, QTextCursor& c) {
        c.insertText(QStringLiteral("Before "));
        c.insertText(QString(QChar::ObjectReplacementCharacter), attachments::add(d, png, QSizeF(80, 40)));
        c.insertText(QStringLiteral(" between "), QTextCharFormat());
        c.insertText(QString(QChar::ObjectReplacementCharacter), attachments::add(d, jpeg, QSizeF(30, 30)));
        c.insertBlock();
        c.insertText(QString(QChar::ObjectReplacementCharacter),
                     attachments::add(d, wide, QSizeF(1000, 500)));
        c.insertText(QStringLiteral(" after"), QTextCharFormat());
    });
    const QByteArray rtf = ExportService::rtfData(*text.document());
    // The dialect and header of stored notes, with the page added.
    EXPECT_TRUE(rtf.startsWith("{\\rtf1\\ansi\\ansicpg1252\\cocoartf2822\n")) << rtf.left(80).toStdString();
    // Letter page and margins in twips. 12240 wide less two 1440 margins leaves 9360 twips, which
    // is 468 points at 20 twips a point.
    EXPECT_TRUE(rtf.contains("\\paperw12240\\paperh15840\\margl1440\\margr1440"));
    // All three pictures are written as PNG blips, the JPEG included, and no NeXTGraphic
    // attachment form is used.
    EXPECT_EQ(rtf.count("{\\pict\\pngblip"), 3);
    EXPECT_FALSE(rtf.contains("NeXTGraphic"));

    QString error;
    const std::unique_ptr<QTextDocument> read = rtf::read(rtf, nullptr, &error);
    ASSERT_TRUE(read) << error.toStdString();
    // The reader must give back the same plain text, with one object replacement character per
    // image.
    EXPECT_EQ(read->toPlainText(), text.toPlainText());
    QList<std::pair<QImage, QSizeF>> images;
    for (QTextBlock block = read->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (attachments::isAttachment(it.fragment().charFormat())) {
                const QTextImageFormat format = it.fragment().charFormat().toImageFormat();
                images.append({attachments::decode(*read, format), attachments::sizeInPoints(*read, format)});
            }
    ASSERT_EQ(images.size(), 3);
    EXPECT_EQ(images[0].first.size(), QSize(40, 20));
    EXPECT_EQ(images[0].first.pixelColor(5, 5), QColor(200, 30, 30));
    EXPECT_EQ(images[0].second, QSizeF(80, 40));
    // A JPEG goes in as PNG: the same picture.
    EXPECT_EQ(images[1].first.size(), QSize(30, 30));
    // JPEG compression shifts colours, so the blue channel only has to be within 12 of 200.
    EXPECT_LT(std::abs(images[1].first.pixelColor(15, 15).blue() - 200), 12);
    EXPECT_EQ(images[1].second, QSizeF(30, 30));
    // Shown at the page's width.
    EXPECT_EQ(images[2].first.size(), QSize(1000, 500));
    // The wide image is scaled to the 468-point text width, so 1000x500 keeps its aspect as
    // 468x234 while its pixels stay full size.
    EXPECT_EQ(images[2].second, QSizeF(468, 234));
}

// Word writes a picture twice: a PNG in \shppict and a metafile fallback in \nonshppict, and the
// reader must keep only one. picwgoal120 and pichgoal60 are in twips, so the image shows at 6x3
// points.
TEST(ExportRtf, WordsPictureFormIsReadOnce) {
    const QByteArray png = pngBytes(4, 2);
    const QByteArray rtf =
        "{\\rtf1\\ansi A{\\*\\shppict{\\pict\\pngblip\\picw4\\pich2\\picwgoal120\\pichgoal60 " + png.toHex() +
        "}}{\\nonshppict{\\pict\\wmetafile8\\picw4\\pich2 0102}}B}";
    const std::unique_ptr<QTextDocument> read = rtf::read(rtf);
    ASSERT_TRUE(read);
    // U+FFFC is the object replacement character standing for the single image between A and B.
    EXPECT_EQ(read->toPlainText(), QStringLiteral("A\uFFFCB"));
    const QTextBlock block = read->begin();
    int images = 0;
    for (auto it = block.begin(); !it.atEnd(); ++it)
        if (attachments::isAttachment(it.fragment().charFormat())) {
            ++images;
            EXPECT_EQ(attachments::sizeInPoints(*read, it.fragment().charFormat().toImageFormat()),
                      QSizeF(6, 3));
        }
    EXPECT_EQ(images, 1);
}

} // namespace

namespace {

// What a Markdown reader makes of the exported file: each word with its emphasis.
TEST(ExportMarkdown, EmphasisIsValidMarkdownAndUnderlineLeavesNoMarks) {
    // Each formatted run carries its surrounding spaces, as in ' heavy ', so the exporter must
    // place its marks where a Markdown reader still takes them as emphasis. Underline has no
    // Markdown form and must leave no marks at all.
    const RichText text = body([](QTextDocument&, QTextCursor& c) {
        QTextCharFormat bold;
        bold.setFontWeight(QFont::Bold);
        QTextCharFormat italic;
        italic.setFontItalic(true);
        QTextCharFormat underlined;
        underlined.setFontUnderline(true);
        QTextCharFormat strike;
        strike.setFontStrikeOut(true);
        c.insertText(QStringLiteral("Start"), QTextCharFormat());
        c.insertText(QStringLiteral(" underlined words "), underlined);
        c.insertText(QStringLiteral("then"), QTextCharFormat());
        c.insertText(QStringLiteral(" heavy "), bold);
        c.insertText(QStringLiteral("and"), QTextCharFormat());
        c.insertText(QStringLiteral(" slanted "), italic);
        c.insertText(QStringLiteral("and"), QTextCharFormat());
        c.insertText(QStringLiteral(" gone"), strike);
        c.insertText(QStringLiteral("."), QTextCharFormat());
        c.insertBlock();
        QTextListFormat list;
        list.setStyle(QTextListFormat::ListDecimal);
        c.createList(list);
        c.insertText(QStringLiteral("first"));
        c.insertBlock();
        c.insertText(QStringLiteral("second"));
    });
    const QByteArray markdown =
        ExportService::markdownData(*text.document(), QStringLiteral("note")).markdown;
    MarkdownDocument read;
    read.render(QString::fromUtf8(markdown));
    const QString plain = read.toPlainText();
    EXPECT_TRUE(plain.startsWith(QStringLiteral("Start underlined words then heavy and slanted and gone.")))
        << markdown.toStdString();
    // Any '_', '*' or '~' left in the read-back text is a mark the reader did not accept as
    // emphasis.
    EXPECT_FALSE(plain.contains(u'_')) << markdown.toStdString();
    EXPECT_FALSE(plain.contains(u'*')) << markdown.toStdString();
    EXPECT_FALSE(plain.contains(u'~')) << markdown.toStdString();
    QHash<QString, QTextCharFormat> formats;
    for (QTextBlock block = read.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            formats.insert(it.fragment().text().trimmed(), it.fragment().charFormat());
    // The test accepts DemiBold or heavier, since the reader may give bold another weight than
    // QFont::Bold.
    EXPECT_GE(formats.value(QStringLiteral("heavy")).fontWeight(), QFont::DemiBold) << markdown.toStdString();
    EXPECT_TRUE(formats.value(QStringLiteral("slanted")).fontItalic()) << markdown.toStdString();
    EXPECT_TRUE(formats.value(QStringLiteral("gone")).fontStrikeOut()) << markdown.toStdString();
    // The decimal list must come out as numbered Markdown items on consecutive lines.
    EXPECT_TRUE(QString::fromUtf8(markdown).contains(
        QRegularExpression(QStringLiteral("\\n1\\.\\s+first\\n2\\.\\s+second"))))
        << markdown.toStdString();
}

// With transcript lines present, the plain transcription string is not used. Each line shows its
// start cut to whole seconds, so 63.0 shows as [00:01:03]. The speaker's name is not repeated for
// a second line by the same speaker. Speaker 1 has no name and is shown as 'Speaker 2'. A
// translation follows on its own line.
TEST(ExportSections, TheTranscriptShowsItsSpeakersTimesAndTranslations) {
    ExportContent content;
    content.transcription = QStringLiteral("ignored when there is a transcript");
    content.transcript.speakerNames.insert(0, QStringLiteral("Ana"));
    content.transcript.lines = {
        TranscriptLine{1.0, 2.0, QStringLiteral("Hello."), QStringLiteral("Hallo."), 0, {}},
        TranscriptLine{2.0, 3.0, QStringLiteral("Still me."), QString(), 0, {}},
        TranscriptLine{63.0, 64.0, QStringLiteral("Hi Ana."), QString(), 1, {}},
    };
    const std::unique_ptr<QTextDocument> document =
        buildExportDocument(content, ExportSection::transcription);
    EXPECT_EQ(
        document->toPlainText().replace(QChar::ParagraphSeparator, u'\n'),
        QStringLiteral("Transcription\n[00:00:01] Ana: Hello.\nTranslation: Hallo.\n[00:00:02] Still me.\n"
                       "[00:01:03] Speaker 2: Hi Ana."));
}

} // namespace

namespace {

// A summary as the assistant writes them: headings, paragraphs and a nested list.
ExportContent summaryNote() {
    ExportContent content;
    // Nested list items are indented two spaces under their parent.
    content.summaryMarkdown =
        QStringLiteral("## Decisions\n\nWe ship on Friday.\n\nThe release notes wait.\n\n"
                       "- Alice writes them\n  - by Thursday\n- Bob reviews\n\n"
                       "1. Freeze\n2. Tag\n");
    return content;
}

} // namespace

// Plain text keeps the summary's structure: blank lines between paragraphs, '•' bullets with
// nested items four spaces further in, numbered items as '1.' and '2.', and the summary's own
// heading on the line after 'AI Summary'.
TEST(ExportTxt, ListsKeepTheirMarkersAndParagraphsTheirBlankLines) {
    const std::unique_ptr<QTextDocument> document =
        buildExportDocument(summaryNote(), ExportSection::summary, markdownRenderer());
    const QString text = QString::fromUtf8(ExportService::txtData(*document));
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"blank line between paragraphs", "We ship on Friday.\n\nThe release notes wait.\n"},
        {"bullets, nested indented", "\n• Alice writes them\n    • by Thursday\n• Bob reviews\n"},
        {"numbers", "\n1. Freeze\n2. Tag"},
        {"heading on the line above its text", "AI Summary\nDecisions\nWe ship"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(text.contains(QString::fromUtf8(c.expected))) << c.name << "\n" << text.toStdString();
}

// Summary headings export as Markdown headings, not bold text: 'AI Summary' at level 2 and the
// summary's '## Decisions' at level 2 or 3.
TEST(ExportMarkdown, SummaryHeadingsStayHeadings) {
    const std::unique_ptr<QTextDocument> document =
        buildExportDocument(summaryNote(), ExportSection::summary, markdownRenderer());
    const QString markdown =
        QString::fromUtf8(ExportService::markdownData(*document, QStringLiteral("note")).markdown);
    EXPECT_TRUE(markdown.contains(QRegularExpression(QStringLiteral("(^|\\n)## AI Summary\\n"))))
        << markdown.toStdString();
    EXPECT_TRUE(markdown.contains(QRegularExpression(QStringLiteral("\\n#{2,3} Decisions\\n"))))
        << markdown.toStdString();
    EXPECT_FALSE(markdown.contains(QStringLiteral("**Decisions**"))) << markdown.toStdString();
}
