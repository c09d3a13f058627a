/*
 * Exports one note with every kind of content to PDF, RTF, DOC, ODT and DOCX with several section
 * sets. Each non-PDF file is converted to PDF by LibreOffice, and every PDF is then checked with
 * command-line PDF tools for the picked sections' text, list markers and indents, image count,
 * fonts and rendered colours. All cases are written first, and one headless soffice call converts
 * them together. A second loop then pairs each case with its PDF by index through the pdfs list.
 */
#include "notes/ExportDocument.h"
#include "notes/ExportService.h"
#include "notes/RichTextAttachments.h"
#include "summary/MarkdownDocument.h"

#include "ExportTestTools.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextList>

#include <gtest/gtest.h>

#include <iostream>

using namespace quorvel;
using namespace quorvel::exporttest;

namespace {

// Pure green for the image, so the page render can tell it apart from the red word.
const QColor kImageColour(0, 200, 0);

// A note as a user has it: formatted text, a list, an image, a timed transcript with a translation
// and a summary.
ExportContent fullNote() {
    ExportContent content;
    content.title = QStringLiteral("Quarterly Review");
    // The body mixes bold, italic, red 20-point text and a non-ASCII word, has a bullet list and a
    // numbered list each with a nested level, and ends with a centred image.
    content.body = body([](QTextDocument& d, QTextCursor& c) {
        c.insertText(QStringLiteral("Plain then "));
        QTextCharFormat bold;
        bold.setFontWeight(QFont::Bold);
        c.insertText(QStringLiteral("BoldWord"), bold);
        QTextCharFormat italic;
        italic.setFontItalic(true);
        c.insertText(QStringLiteral(" SlantedWord"), italic);
        QTextCharFormat red;
        red.setForeground(QColor(255, 0, 0));
        red.setFontPointSize(20);
        c.insertText(QStringLiteral(" RedWord"), red);
        c.insertText(QStringLiteral(" café"), QTextCharFormat());
        c.insertBlock();
        // Lists as the editor makes them: a deeper level is a list of its own, with the next marker.
        const auto list = [&c](QTextListFormat::Style style, int level, const QString& text) {
            // A new block is started unless the cursor sits on an empty non-list block, so the
            // first item reuses the empty block left by insertBlock.
            if (!c.block().text().isEmpty() || c.currentList())
                c.insertBlock(QTextBlockFormat());
            QTextListFormat format;
            format.setStyle(style);
            format.setIndent(level);
            // Numbering goes on in the list of that level just above, as after an outdent.
            QTextList* joined = nullptr;
            // Walks up through list items until it meets one at a shallower level, joining an
            // earlier list that has the same format. For SecondStep (decimal, level 1) the walk
            // passes SubStep and joins FirstStep's list, so it is numbered 2. For SubStep the walk
            // stops at the shallower FirstStep and a new list starts.
            for (QTextBlock above = c.block().previous(); above.isValid() && above.textList() && !joined;
                 above = above.previous()) {
                if (above.textList()->format().indent() < level)
                    break;
                if (above.textList()->format() == format)
                    joined = above.textList();
            }
            if (joined)
                joined->add(c.block());
            else
                c.createList(format);
            c.insertText(text);
        };
        list(QTextListFormat::ListDisc, 1, QStringLiteral("ListItem"));
        list(QTextListFormat::ListCircle, 2, QStringLiteral("NestedItem"));
        list(QTextListFormat::ListDisc, 1, QStringLiteral("OuterItem"));
        list(QTextListFormat::ListDecimal, 1, QStringLiteral("FirstStep"));
        list(QTextListFormat::ListLowerAlpha, 2, QStringLiteral("SubStep"));
        list(QTextListFormat::ListDecimal, 1, QStringLiteral("SecondStep"));
        QTextBlockFormat centred;
        centred.setAlignment(Qt::AlignHCenter);
        c.insertBlock(centred);
        c.insertText(QString(QChar::ObjectReplacementCharacter),
                     attachments::add(d, pngBytes(200, 100, kImageColour), QSizeF(200, 100)));
    });
    // The same timed transcription as the document tests. The expectations below check it cut to
    // whole seconds with the translation labelled.
    content.transcription = QStringLiteral("[00:00:01.250 --> 00:00:03.000] Guten Tag.\nGood day.\n"
                                           "[00:01:05.000 --> 00:01:07.000] Wie geht es?");
    content.summaryMarkdown = QStringLiteral("**Decision**: ship in May");
    return content;
}

// The same renderer as the document tests: the summary's Markdown becomes formatted text before
// export.
MarkdownRenderer markdownRenderer() {
    return [](const QString& markdown) {
        auto document = std::make_unique<MarkdownDocument>();
        document->render(markdown);
        return std::unique_ptr<QTextDocument>(std::move(document));
    };
}

// Scans every pixel. A pixel within 40 on each channel counts as a match, to allow for the
// blending of a 50 dpi render.
bool hasColour(const QImage& image, const QColor& colour) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) < 40 && std::abs(c.green() - colour.green()) < 40 &&
                std::abs(c.blue() - colour.blue()) < 40)
                return true;
        }
    return false;
}

// Every office file is opened by LibreOffice and printed to PDF; what a reader sees is then
// checked on that PDF: its text, its images, its fonts and the colours on its first page.
TEST(ExportOffice, EveryFormatOpensInAWordProcessorWithThePickedSections) {
    QUORVEL_REQUIRE_TOOL("soffice");
    QUORVEL_REQUIRE_TOOL("pdftotext");
    QUORVEL_REQUIRE_TOOL("pdfimages");
    QUORVEL_REQUIRE_TOOL("pdffonts");
    QUORVEL_REQUIRE_TOOL("pdftoppm");
    QTemporaryDir dir;
    // Any non-empty QUORVEL_KEEP_EXPORTS keeps the directory and prints its path, so the files can
    // be opened by hand.
    dir.setAutoRemove(qEnvironmentVariableIsEmpty("QUORVEL_KEEP_EXPORTS"));
    if (!dir.autoRemove())
        std::cerr << "exports kept in " << dir.path().toStdString() << std::endl;

    const ExportSections all =
        ExportSection::title | ExportSection::body | ExportSection::transcription | ExportSection::summary;
    const struct {
        ExportFormat format;
        ExportSections sections;
    } cases[] = {
        {ExportFormat::pdf, all},
        {ExportFormat::rtf, ExportSection::body},
        {ExportFormat::doc, ExportSection::title | ExportSection::body | ExportSection::transcription},
        {ExportFormat::odt, all},
        {ExportFormat::odt, ExportSection::transcription | ExportSection::summary},
        {ExportFormat::docx, all},
        {ExportFormat::docx, ExportSection::body | ExportSection::summary},
    };
    const ExportContent content = fullNote();
    QStringList officeFiles;
    QList<QString> pdfs;
    // PDF cases are checked as written. Every other file is queued for conversion, and its PDF is
    // expected under office/ with the same base name, so pdfs[i] belongs to cases[i].
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const auto& c = cases[i];
        const QString name = QStringLiteral("case%1.%2").arg(i).arg(fileExtension(c.format));
        const auto outcome = ExportService::writeExportNow(
            RichText(buildExportDocument(content, c.sections, markdownRenderer())), c.format,
            dir.filePath(name), ExportOptions{content.title, PaperSize::usLetter});
        ASSERT_TRUE(outcome.succeeded)
            << name.toStdString() << ": " << outcome.errorDescription.toStdString();
        if (c.format == ExportFormat::pdf) {
            pdfs.append(dir.filePath(name));
        } else {
            officeFiles.append(dir.filePath(name));
            pdfs.append(dir.filePath(QStringLiteral("office/case%1.pdf").arg(i)));
        }
    }
    // One LibreOffice start for all files: it is by far the slowest step.
    run(QStringLiteral("soffice"),
        QStringList{QStringLiteral("-env:UserInstallation=file://") + dir.filePath(QStringLiteral("profile")),
                    QStringLiteral("--headless"), QStringLiteral("--convert-to"), QStringLiteral("pdf"),
                    QStringLiteral("--outdir"), dir.filePath(QStringLiteral("office"))} +
            officeFiles,
        600000);

    for (int i = 0; i < int(std::size(cases)); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(QStringLiteral("%1 with sections %2")
                         .arg(rawValue(c.format))
                         .arg(c.sections.toInt())
                         .toStdString());
        const QString pdf = pdfs[i];
        // A missing PDF under office/ means LibreOffice did not convert that case.
        ASSERT_TRUE(QFileInfo::exists(pdf)) << pdf.toStdString();
        // simplified() folds line breaks and runs of spaces into single spaces, so phrases match
        // across the PDF's line breaks.
        const QString text = run(QStringLiteral("pdftotext"), {pdf, QStringLiteral("-")}).simplified();

        const bool withTitle = c.sections.testFlag(ExportSection::title);
        const bool withBody = c.sections.testFlag(ExportSection::body);
        const bool withTranscription = c.sections.testFlag(ExportSection::transcription);
        const bool withSummary = c.sections.testFlag(ExportSection::summary);
        const struct {
            QString text;
            bool expected;
        } expectations[] = {
            {QStringLiteral("Quarterly Review"), withTitle},
            // A larger word may be extracted out of line order.
            {QStringLiteral("Plain then BoldWord SlantedWord"), withBody},
            {QStringLiteral("RedWord café"), withBody},
            {QStringLiteral("ListItem"), withBody},
            {QStringLiteral("%"), false},
            {QStringLiteral("Transcription"), withTranscription},
            {QStringLiteral("[00:00:01] Guten Tag."), withTranscription},
            {QStringLiteral("Translation: Good day."), withTranscription},
            {QStringLiteral("[00:01:05] Wie geht es?"), withTranscription},
            {QStringLiteral("AI Summary"), withSummary},
            {QStringLiteral("Decision: ship in May"), withSummary},
            {QStringLiteral("**"), false},
        };
        // '%' and '**' must never appear in any case; '**' would be summary Markdown left
        // unrendered.
        for (const auto& e : expectations)
            EXPECT_EQ(text.contains(e.text), e.expected)
                << '"' << e.text.toStdString() << "\" in: " << text.toStdString();

        // List markers as glyphs beside their items, each level with its own marker and the numbering
        // going on after a nested list. The PDF draws its bullets as shapes, so only its numbers are
        // text; each marker is checked on its line, as the page shows it.
        if (withBody) {
            // -layout keeps each line's horizontal position, so markers and indentation can be
            // matched line by line.
            const QString lines =
                run(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
            const bool drawnBullets = c.format == ExportFormat::pdf;
            const struct {
                QString pattern;
                bool glyph;
            } markers[] = {
                {QStringLiteral("^\\s*[•●]\\s+ListItem$"), true},
                {QStringLiteral("^\\s*[◦○]\\s+NestedItem$"), true},
                {QStringLiteral("^\\s*[•●]\\s+OuterItem$"), true},
                {QStringLiteral("^\\s*1\\.\\s+FirstStep$"), false},
                {QStringLiteral("^\\s*a\\.\\s+SubStep$"), false},
                {QStringLiteral("^\\s*2\\.\\s+SecondStep$"), false},
            };
            // Bullet glyphs are checked only for office files; numbers are checked in every
            // format.
            for (const auto& m : markers) {
                if (m.glyph && drawnBullets)
                    continue;
                const QRegularExpression line(m.pattern, QRegularExpression::MultilineOption);
                EXPECT_TRUE(line.match(lines).hasMatch()) << m.pattern.toStdString() << " in:\n"
                                                          << lines.toStdString();
            }
            // A nested item stands further in than its parent.
            const auto indentOf = [&lines](const QString& word) {
                // The length of the captured prefix is the word's column. The result is -1 when
                // the word does not end a line.
                const QRegularExpressionMatch match =
                    QRegularExpression(QStringLiteral("^(.*)") + word + u'$',
                                       QRegularExpression::MultilineOption)
                        .match(lines);
                return match.hasMatch() ? match.capturedLength(1) : -1;
            };
            // Nested items must stand further right than their parents.
            EXPECT_GT(indentOf(QStringLiteral("NestedItem")), indentOf(QStringLiteral("ListItem")));
            EXPECT_GT(indentOf(QStringLiteral("SubStep")), indentOf(QStringLiteral("FirstStep")));
        }

        // The first two lines of pdfimages -list are its header, and each remaining line is one
        // image. Only the body holds an image.
        const QStringList images = run(QStringLiteral("pdfimages"), {QStringLiteral("-list"), pdf})
                                       .split(u'\n', Qt::SkipEmptyParts)
                                       .mid(2);
        EXPECT_EQ(images.size(), withBody ? 1 : 0) << images.join(u'\n').toStdString();

        const QString fonts = run(QStringLiteral("pdffonts"), {pdf});
        // The notes' sans-serif face throughout, not a word processor's serif fallback.
        EXPECT_FALSE(fonts.contains(QStringLiteral("Serif"))) << fonts.toStdString();
        if (withBody) {
            // Bold and italic runs must reach the PDF as bold and italic or oblique faces.
            EXPECT_TRUE(fonts.contains(QStringLiteral("Bold"))) << fonts.toStdString();
            EXPECT_TRUE(fonts.contains(QStringLiteral("Italic")) || fonts.contains(QStringLiteral("Oblique")))
                << fonts.toStdString();
            const QString prefix = dir.filePath(QStringLiteral("page%1").arg(i));
            // Renders page 1 only, at 50 dpi, to prefix.png. The red word and the green image are
            // expected on that page.
            run(QStringLiteral("pdftoppm"),
                {QStringLiteral("-r"), QStringLiteral("50"), QStringLiteral("-png"), QStringLiteral("-f"),
                 QStringLiteral("1"), QStringLiteral("-singlefile"), pdf, prefix});
            const QImage page(prefix + QStringLiteral(".png"));
            ASSERT_FALSE(page.isNull());
            EXPECT_TRUE(hasColour(page, QColor(255, 0, 0))) << "the red word is not red";
            EXPECT_TRUE(hasColour(page, kImageColour)) << "the image is not drawn";
        }
    }
}

} // namespace
