/*
 * Exports a note whose one paragraph holds an inline image to PDF, for each of four alignments and
 * two image sizes, and checks the result from outside with the Poppler command-line tools.
 * imageBoxes rasterises every page with pdftoppm and finds the image by its green pixels, and
 * wordBoxes reads each word's page and box from pdftotext's bounding-box output; both give
 * positions in points from the page's top-left corner. The test then requires that the image is
 * drawn once, at its expected size and inside the margins, that no word box reaches into it, that
 * no empty band opens between lines, and that the text around the image still reads in order.
 */
#include "notes/ExportService.h"
#include "notes/RichTextAttachments.h"

#include "ExportTestTools.h"

#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <iostream>

using namespace quorvel;
using namespace quorvel::exporttest;

namespace {

// A colour no anti-aliased black text produces, so the image's pixels can be found on the page.
const QColor kImageColour(0, 200, 0);

// The box (in points, top-left origin) of the image's pixels on each rendered page.
QList<QRectF> imageBoxes(const QString& pdf, const QString& prefix) {
    // At 144 dpi each pixel is half a point, fine enough for the 1.5 pt size tolerance the test
    // allows.
    constexpr int kDpi = 144;
    // The loop below loads prefix-1.png, prefix-2.png and so on, stopping at the first page number
    // whose file cannot be loaded.
    run(QStringLiteral("pdftoppm"),
        {QStringLiteral("-r"), QString::number(kDpi), QStringLiteral("-png"), pdf, prefix});
    QList<QRectF> boxes;
    for (int page = 1;; ++page) {
        QImage image(QStringLiteral("%1-%2.png").arg(prefix).arg(page));
        if (image.isNull())
            break;
        QRect box;
        // A pixel joins the box when each channel is within 24 of the marker colour, so the
        // image's edge pixels count while grey or black text pixels cannot; a page with no such
        // pixel keeps an empty QRect.
        for (int y = 0; y < image.height(); ++y) {
            const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const QColor c(line[x]);
                if (std::abs(c.red() - kImageColour.red()) < 24 &&
                    std::abs(c.green() - kImageColour.green()) < 24 &&
                    std::abs(c.blue() - kImageColour.blue()) < 24)
                    box |= QRect(x, y, 1, 1);
            }
        }
        // Converts pixels to points: a box 936 pixels wide becomes 936 × 0.5 = 468 pt.
        const double scale = 72.0 / kDpi;
        // A page without the colour still adds an entry, an empty QRectF, so the list has one
        // entry per page and the caller can tell a missing image from a missing page.
        boxes.append(box.isEmpty() ? QRectF()
                                   : QRectF(box.x() * scale, box.y() * scale, box.width() * scale,
                                            box.height() * scale));
    }
    return boxes;
}

// One word from pdftotext: the page it was found on, counted from the page tags seen so far, its
// box in points and its text.
struct Word {
    int page = 0;
    QRectF box;
    QString text;
};

// Walks the output with a cursor, each time taking whichever comes first, the next page tag or the
// next word element; a page tag increments the page number, so every following word is recorded on
// that page.
QList<Word> wordBoxes(const QString& pdf) {
    const QString html =
        run(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), pdf, QStringLiteral("-")});
    static const QRegularExpression pageTag(QStringLiteral("<page "));
    static const QRegularExpression word(QStringLiteral(
        R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re"));
    QList<Word> words;
    int page = 0;
    qsizetype at = 0;
    while (at < html.size()) {
        const qsizetype nextPage = html.indexOf(pageTag, at);
        const QRegularExpressionMatch match = word.match(html, at);
        // Both searches start at the cursor, and the page tag wins only if it lies before the next
        // word: with a tag at offset 900 and the next word at 950 the page count rises first.
        // Stepping one past the tag's start keeps the same tag from matching again.
        if (nextPage >= 0 && (!match.hasMatch() || nextPage < match.capturedStart())) {
            ++page;
            at = nextPage + 1;
            continue;
        }
        // Neither a page tag nor a word left ends the walk.
        if (!match.hasMatch())
            break;
        const double x0 = match.captured(1).toDouble(), y0 = match.captured(2).toDouble();
        const double x1 = match.captured(3).toDouble(), y1 = match.captured(4).toDouble();
        // xMin/yMin and xMax/yMax are opposite corners, in the same top-left-origin points as
        // imageBoxes.
        words.append({page, QRectF(QPointF(x0, y0), QPointF(x1, y1)), match.captured(5)});
        at = match.capturedEnd();
    }
    return words;
}

TEST(ExportPdfLayout, NoTextIsDrawnOverAnImageInAnyAlignment) {
    QUORVEL_REQUIRE_TOOL("pdftoppm");
    QUORVEL_REQUIRE_TOOL("pdftotext");
    QTemporaryDir dir;
    // Any non-empty QUORVEL_KEEP_EXPORTS keeps the PDFs and page images for inspection.
    dir.setAutoRemove(qEnvironmentVariableIsEmpty("QUORVEL_KEEP_EXPORTS"));
    if (!dir.autoRemove())
        std::cerr << "exports kept in " << dir.path().toStdString() << std::endl;
    const struct {
        const char* name;
        Qt::Alignment alignment;
    } alignments[] = {
        {"left", Qt::AlignLeft},
        {"centre", Qt::AlignHCenter},
        {"right", Qt::AlignRight},
        {"justified", Qt::AlignJustify},
    };
    // The wide image is scaled to the 468 pt text width (612 minus two 72 pt margins) with its
    // aspect kept, so 300 × 468 / 1000 = 140.4 pt tall; the narrow one fits and is drawn one point
    // per pixel.
    const struct {
        const char* name;
        QSize pixels;
        QSizeF expectedDrawn;
    } images[] = {
        {"wide", QSize(1000, 300), QSizeF(468, 140.4)},
        {"narrow", QSize(120, 90), QSizeF(120, 90)},
    };
    for (const auto& alignment : alignments) {
        for (const auto& image : images) {
            SCOPED_TRACE(std::string(alignment.name) + " beside a " + image.name + " image");
            const RichText text = body([&](QTextDocument& d, QTextCursor& c) {
                QTextBlockFormat block;
                block.setAlignment(alignment.alignment);
                c.setBlockFormat(block);
                c.insertText(QStringLiteral("Above the picture. "));
                c.insertText(QStringLiteral("Before "));
                c.insertText(
                    QString(QChar::ObjectReplacementCharacter),
                    attachments::add(d, pngBytes(image.pixels.width(), image.pixels.height(), kImageColour),
                                     QSizeF(image.pixels)));
                // Long enough to wrap, so a justified paragraph has lines that are stretched.
                c.insertText(QStringLiteral(" after the picture, and a sentence that runs on past the end "
                                            "of the line so that the paragraph wraps onto another one."));
                c.insertBlock();
                c.insertText(QStringLiteral("Next paragraph."));
            });
            const QString pdf = dir.filePath(QStringLiteral("%1-%2.pdf").arg(alignment.name, image.name));
            ASSERT_TRUE(ExportService::writeExportNow(text, ExportFormat::pdf, pdf).succeeded);

            const QList<QRectF> boxes =
                imageBoxes(pdf, dir.filePath(QStringLiteral("%1-%2").arg(alignment.name, image.name)));
            // One entry per rendered page, so this also requires everything to fit on a single
            // page.
            ASSERT_EQ(boxes.size(), 1);
            const QRectF picture = boxes.first();
            ASSERT_FALSE(picture.isEmpty()) << "the image is not on the page";
            EXPECT_NEAR(picture.width(), image.expectedDrawn.width(), 1.5);
            EXPECT_NEAR(picture.height(), image.expectedDrawn.height(), 1.5);
            // Inside the 72 pt margins.
            EXPECT_GE(picture.left(), 72 - 1);
            EXPECT_LE(picture.right(), 612 - 72 + 1);

            const QList<Word> words = wordBoxes(pdf);
            QStringList all;
            for (const Word& word : words) {
                all << word.text;
                // Glyph boxes may touch the image's edge, not reach into it.
                const QRectF inner = picture.adjusted(0.75, 0.75, -0.75, -0.75);
                EXPECT_FALSE(word.box.intersects(inner))
                    << '"' << word.text.toStdString() << "\" at (" << word.box.x() << ", " << word.box.y()
                    << ", " << word.box.width() << " x " << word.box.height() << ") overlaps the image at ("
                    << picture.x() << ", " << picture.y() << ", " << picture.width() << " x "
                    << picture.height() << ")";
            }
            // Each line is as tall as what it holds: the text starts at the top margin, and no empty
            // band opens between one line and the next.
            QList<QRectF> rows{picture};
            for (const Word& word : words)
                rows.append(word.box);
            // Sorting the image and all word boxes by top turns the check into a sweep: covered
            // holds the lowest bottom seen so far and each box must start less than 6 pt below it,
            // so with covered at 212 a word whose top is 220 fails as an 8 pt gap.
            std::sort(rows.begin(), rows.end(),
                      [](const QRectF& a, const QRectF& b) { return a.top() < b.top(); });
            // The topmost box, image or word, must lie within 3 pt of the 72 pt top margin.
            EXPECT_NEAR(rows.first().top(), 72, 3);
            double covered = rows.first().bottom();
            for (const QRectF& row : rows) {
                EXPECT_LT(row.top() - covered, 6) << "empty band from " << covered << " to " << row.top();
                covered = std::max(covered, row.bottom());
            }

            // Joining the words in pdftotext's order with single spaces checks that the text
            // before the image and the next paragraph still read in sequence.
            const QString joined = all.join(u' ');
            EXPECT_TRUE(joined.contains(QStringLiteral("Above the picture. Before"))) << joined.toStdString();
            EXPECT_TRUE(joined.contains(QStringLiteral("Next paragraph."))) << joined.toStdString();
        }
    }
}

} // namespace
