/*
 * Tests that ParagraphLayout, once set as a document's layout, places paragraphs, breaks lines and
 * answers hit tests exactly as Qt's own document layout does. Pair fills two documents with the
 * same note from writeNote, leaves one with Qt's layout and gives the other a ParagraphLayout.
 * expectSameLayout compares block rectangles, line starts and a grid of hit tests between the two.
 * Other tests read laidOutCount to show that early queries and single keystrokes lay out only the
 * paragraphs they need. The last test shows that RichTextContext hands notes with lists, tables or
 * paragraph spacing back to Qt's layout.
 */
#include "notes/ParagraphLayout.h"
#include "notes/AttachmentImageHandler.h"
#include "notes/RichTextAttachments.h"
#include "notes/RichTextContext.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextList>
#include <QTextTable>

#include <gtest/gtest.h>

#include <functional>

using namespace quorvel;

namespace {

// Encodes a solid image of the given pixel size as PNG into an in-memory array through a QBuffer,
// for use as attachment bytes.
QByteArray pngImage(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A note as the editor holds it, with everything the paragraph layout draws itself.
void writeNote(QTextDocument& document) {
    // The cursor starts at position 0 and each insert moves it past what was inserted, so the
    // paragraphs below come in the order written.
    QTextCursor cursor(&document);
    cursor.insertText(
        QStringLiteral("Minutes of the design review, with a first paragraph long enough to wrap "
                       "over several lines of the page at the width used here.\tTabbed."));
    QTextBlockFormat centred;
    centred.setAlignment(Qt::AlignHCenter);
    // insertBlock applies the format to the new paragraph, so the text after it is the centred
    // paragraph's and the first paragraph keeps the default format.
    cursor.insertBlock(centred);
    cursor.insertText(QStringLiteral("A centred heading"));
    QTextCharFormat big;
    big.setFontPointSize(22);
    big.setFontWeight(QFont::Bold);
    // The heading mixes 12-point and 22-point bold runs, so its wrapped lines have different
    // heights.
    cursor.insertText(QStringLiteral(" in large bold type that wraps as well"), big);
    QTextBlockFormat indented;
    indented.setLeftMargin(30);
    indented.setRightMargin(12);
    indented.setTextIndent(-10);
    indented.setIndent(1);
    // An empty char format is passed so the new paragraph does not start with the bold 22-point
    // format of the text just before the cursor.
    cursor.insertBlock(indented, QTextCharFormat());
    cursor.insertText(QStringLiteral("Indented with a hanging first line, superscript"));
    QTextCharFormat superscript;
    superscript.setVerticalAlignment(QTextCharFormat::AlignSuperScript);
    cursor.insertText(QStringLiteral("2"), superscript);
    // The empty format ends the superscript run so the following words sit on the baseline.
    cursor.insertText(QStringLiteral(" and an image "), QTextCharFormat());
    // The object replacement character with the image format returned by attachments::add draws a
    // 90 by 60 image inline in the paragraph.
    cursor.insertText(QString(QChar::ObjectReplacementCharacter),
                      attachments::add(document, pngImage(90, 60), QSizeF(90, 60)));
    cursor.insertText(QStringLiteral(" inside the text."), QTextCharFormat());
    QTextBlockFormat right;
    right.setAlignment(Qt::AlignRight);
    cursor.insertBlock(right);
    cursor.insertText(QStringLiteral("Right aligned"));
    QTextBlockFormat justified;
    justified.setAlignment(Qt::AlignJustify);
    cursor.insertBlock(justified);
    cursor.insertText(
        QStringLiteral("Justified text spreads its words over the whole width of every line but "
                       "the last one, which keeps its natural spacing."));
    cursor.insertBlock(QTextBlockFormat());
    // Two block inserts in a row leave an empty paragraph between them, so the height of an empty
    // line is compared too.
    cursor.insertBlock(QTextBlockFormat());
    // No direction is set on this paragraph or the next, so both layouts must detect right-to-left
    // from the text itself.
    cursor.insertText(QStringLiteral("שלום עולם, פגישת צוות בנושא התכנון של הרבעון הבא ומה שנשאר לעשות"));
    cursor.insertBlock(QTextBlockFormat());
    cursor.insertText(QStringLiteral("مرحبا بكم في الاجتماع mixed with English words"));
    QTextBlockFormat rightToLeftLeft;
    // Compares how both layouts read a left alignment in a paragraph whose format sets
    // right-to-left.
    rightToLeftLeft.setLayoutDirection(Qt::RightToLeft);
    rightToLeftLeft.setAlignment(Qt::AlignLeft);
    cursor.insertBlock(rightToLeftLeft);
    cursor.insertText(QStringLiteral("Right to left by format, aligned to its start"));
    cursor.insertBlock(QTextBlockFormat());
    // A word wider than the page has no break opportunity, so both layouts must break it inside
    // the word.
    cursor.insertText(
        QStringLiteral("Averyveryverylongwordwithoutanyspacethatcannotfitontoasinglelineatthiswidth"
                       "andmustbebrokensomewhere."));
}

// Two documents with the same content, one laid out by Qt and one by the paragraph layout.
struct Pair {
    QTextDocument qt;
    QTextDocument ours;
    // Kept for calls only ParagraphLayout has (finishLayout, laidOutCount); Pair never deletes it.
    ParagraphLayout* layout = nullptr;

    // width is the page width used for wrapping in every paragraph of both documents.
    explicit Pair(double width) {
        for (QTextDocument* document : {&qt, &ours}) {
            QFont font(QStringLiteral("DejaVu Sans"));
            font.setPointSizeF(12);
            document->setDefaultFont(font);
            document->setDocumentMargin(8);
            // The note is written before the layout swap, so ParagraphLayout starts on a document
            // that already has content.
            writeNote(*document);
        }
        // Only ours gets the paragraph layout; qt keeps the layout QTextDocument creates for
        // itself.
        layout = new ParagraphLayout(&ours);
        ours.setDocumentLayout(layout);
        for (QTextDocument* document : {&qt, &ours}) {
            // Installed after setDocumentLayout, so in ours the handler belongs to the
            // ParagraphLayout rather than the layout it replaced.
            AttachmentImageHandler::install(*document, 1e6, AttachmentImageHandler::Drawing::FullImage);
            // A height of -1 turns pagination off, so each document is one page that grows with
            // its content.
            document->setPageSize(QSizeF(width, -1));
        }
    }

    // The same change goes to both documents, Qt's first; each layout then reacts to it through
    // its own document's change notifications.
    void edit(const std::function<void(QTextDocument&)>& change) {
        change(qt);
        change(ours);
    }
};

// Every paragraph sits where Qt's layout puts it, breaks its lines alike, and the same points hit
// the same positions.
void expectSameLayout(Pair& pair) {
    QAbstractTextDocumentLayout* qt = pair.qt.documentLayout();
    // ParagraphLayout may lay out lazily, so finishLayout brings it to the end before anything is
    // compared.
    const QSizeF qtSize = qt->documentSize(); // lays Qt's document out to its end
    pair.layout->finishLayout();
    // ASSERT, because with different block counts the walk below would step past one document's
    // last block.
    ASSERT_EQ(pair.qt.blockCount(), pair.ours.blockCount());
    EXPECT_NEAR(pair.layout->documentSize().height(), qtSize.height(), 0.01);
    QTextBlock theirs = pair.qt.begin();
    for (QTextBlock block = pair.ours.begin(); block.isValid();
         block = block.next(), theirs = theirs.next()) {
        SCOPED_TRACE(block.text().toStdString());
        // Each rectangle and line position is compared within 0.01 to allow for floating-point
        // rounding only.
        const QRectF expected = qt->blockBoundingRect(theirs);
        const QRectF actual = pair.layout->blockBoundingRect(block);
        EXPECT_NEAR(actual.x(), expected.x(), 0.01);
        EXPECT_NEAR(actual.y(), expected.y(), 0.01);
        EXPECT_NEAR(actual.width(), expected.width(), 0.01);
        EXPECT_NEAR(actual.height(), expected.height(), 0.01);
        // ASSERT, because lineAt past one layout's line count would give an invalid line.
        ASSERT_EQ(block.layout()->lineCount(), theirs.layout()->lineCount());
        for (int i = 0; i < block.layout()->lineCount(); ++i) {
            const QTextLine line = block.layout()->lineAt(i);
            const QTextLine expectedLine = theirs.layout()->lineAt(i);
            // Equal text starts mean both layouts break each line at the same character.
            EXPECT_EQ(line.textStart(), expectedLine.textStart());
            EXPECT_NEAR(line.x(), expectedLine.x(), 0.01);
            EXPECT_NEAR(line.y(), expectedLine.y(), 0.01);
            // The natural text rect's left edge shows where alignment put the text inside the
            // line, e.g. how far a centred or right-aligned line is shifted.
            EXPECT_NEAR(line.naturalTextRect().left(), expectedLine.naturalTextRect().left(), 0.01);
        }
    }
    const double width = pair.qt.pageSize().width();
    // Rows are at least 7 apart and at most about 400 in all: a 2000-point document is probed
    // every 7 points and a 4000-point one every 10.
    const double step = std::max(7.0, qtSize.height() / 400);
    // The grid starts at -5 and runs past the width and height, so points outside the text and
    // around the margins are compared too.
    for (double y = -5; y < qtSize.height() + 20; y += step)
        for (double x = -5; x < width + 10; x += 23)
            for (const Qt::HitTestAccuracy accuracy : {Qt::FuzzyHit, Qt::ExactHit})
                ASSERT_EQ(pair.layout->hitTest(QPointF(x, y), accuracy), qt->hitTest(QPointF(x, y), accuracy))
                    << "at " << x << "," << y << (accuracy == Qt::ExactHit ? " exact" : " fuzzy");
}

QTextCursor at(QTextDocument& document, int position) {
    QTextCursor cursor(&document);
    // characterCount includes the final paragraph separator, so characterCount - 1 is the last
    // position a cursor may take. Clamping lets the fixed positions below work once edits shrink
    // the note; after clear() the count is 1 and every position becomes 0.
    cursor.setPosition(std::clamp(position, 0, document.characterCount() - 1));
    return cursor;
}

} // namespace

TEST(ParagraphLayout, PlacesANoteAsQtsLayoutDoesAtEveryWidth) {
    // Three widths give each paragraph a different number of wrapped lines.
    for (const double width : {180.0, 420.0, 900.0}) {
        SCOPED_TRACE(width);
        Pair pair(width);
        expectSameLayout(pair);
    }
}

// Each edit is made to both documents; Qt's layout follows it its own way, and so must ours.
TEST(ParagraphLayout, StaysAlikeThroughEdits) {
    // The edits are applied one after another to the same pair, so each one starts from the result
    // of the one before.
    const struct {
        const char* name;
        std::function<void(QTextDocument&)> change;
    } edits[] = {
        {"a character at the top", [](QTextDocument& d) { at(d, 0).insertText(QStringLiteral("x")); }},
        {"a word that wraps a line",
         [](QTextDocument& d) { at(d, 40).insertText(QStringLiteral(" lengthening the first paragraph")); }},
        {"a new paragraph", [](QTextDocument& d) { at(d, 20).insertBlock(); }},
        {"two paragraphs pasted",
         [](QTextDocument& d) { at(d, 150).insertText(QStringLiteral("pasted\nover\nthree lines")); }},
        {"paragraphs merged",
         [](QTextDocument& d) {
             QTextCursor cursor = at(d, 30);
             cursor.setPosition(260, QTextCursor::KeepAnchor);
             // Removing a range that spans paragraph separators joins the paragraphs at both ends
             // into one.
             cursor.removeSelectedText();
         }},
        {"the end deleted",
         [](QTextDocument& d) {
             QTextCursor cursor = at(d, d.characterCount() - 1);
             // At the last position this removes the note's last character.
             cursor.deletePreviousChar();
         }},
        {"bold and larger type",
         [](QTextDocument& d) {
             QTextCursor cursor = at(d, 5);
             cursor.setPosition(60, QTextCursor::KeepAnchor);
             QTextCharFormat format;
             format.setFontPointSize(18);
             format.setFontWeight(QFont::Bold);
             cursor.mergeCharFormat(format);
         }},
        {"alignment and indent",
         [](QTextDocument& d) {
             QTextBlockFormat format;
             format.setAlignment(Qt::AlignRight);
             format.setLeftMargin(60);
             // mergeBlockFormat changes only the paragraph that holds position 3 and keeps its
             // other block properties.
             at(d, 3).mergeBlockFormat(format);
         }},
        {"an image",
         [](QTextDocument& d) {
             at(d, 10).insertText(QString(QChar::ObjectReplacementCharacter),
                                  attachments::add(d, pngImage(300, 200), QSizeF(300, 200)));
         }},
        {"a thousand paragraphs pasted at the top",
         [](QTextDocument& d) {
             QString text;
             for (int i = 0; i < 1000; ++i)
                 text +=
                     QStringLiteral("pasted paragraph %1 long enough to wrap at this width once\n").arg(i);
             // A thousand paragraphs inserted at the top move every existing paragraph down.
             at(d, 0).insertText(text);
         }},
        {"undo", [](QTextDocument& d) { d.undo(); }},
        {"everything removed", [](QTextDocument& d) { d.clear(); }},
        {"text again", [](QTextDocument& d) { at(d, 0).insertText(QStringLiteral("one\ntwo\nשלוש")); }},
    };
    // One pair at width 420 carries every edit, so the layouts must stay alike across the whole
    // sequence.
    Pair pair(420);
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.name);
        pair.edit(edit.change);
        expectSameLayout(pair);
    }
}

// Before the timer has laid the whole note out, whatever is asked for is laid out first, down to
// it, and sits where Qt's layout puts it.
TEST(ParagraphLayout, AnswersBeforeTheWholeNoteIsLaidOut) {
    QTextDocument qt;
    QTextDocument ours;
    for (QTextDocument* document : {&qt, &ours}) {
        QTextCursor cursor(document);
        // i % 7 * 12 gives 0, 12, 24 up to 72 w characters, so at width 300 some paragraphs wrap
        // and others fit on one line.
        for (int i = 0; i < 2000; ++i)
            cursor.insertText(QStringLiteral("Paragraph %1, %2\n").arg(i).arg(QString(i % 7 * 12, u'w')));
    }
    // The layout is set after the content exists and before the page width, and no event loop runs
    // in this test, so nothing but the queries below can make it lay out paragraphs.
    auto* layout = new ParagraphLayout(&ours);
    ours.setDocumentLayout(layout);
    qt.setPageSize(QSizeF(300, -1));
    ours.setPageSize(QSizeF(300, -1));
    // Qt's documentSize lays out its entire document; ParagraphLayout must still have laid out
    // fewer than ten paragraphs.
    qt.documentLayout()->documentSize();
    EXPECT_LT(layout->laidOutCount(), 10);

    const QRectF middle = qt.documentLayout()->blockBoundingRect(qt.findBlockByNumber(1000));
    // Asking for paragraph 1000 lays out the paragraphs down to it, about a thousand, which stays
    // under the 1100 bound checked next.
    EXPECT_EQ(layout->blockBoundingRect(ours.findBlockByNumber(1000)), middle);
    EXPECT_LT(layout->laidOutCount(), 1100);
    // A point 300 below paragraph 1000 makes the hit test lay out further, but still not to the
    // end of the 2000 paragraphs.
    const QPointF below(40, middle.bottom() + 300);
    EXPECT_EQ(layout->hitTest(below, Qt::FuzzyHit), qt.documentLayout()->hitTest(below, Qt::FuzzyHit));
    EXPECT_LT(layout->laidOutCount(), 2000);
}

// The point of the layout: a keystroke in a long note lays out its own paragraph and nothing else,
// wherever it is typed.
TEST(ParagraphLayout, AKeystrokeLaysOutOnlyItsParagraph) {
    QTextDocument document;
    QTextCursor cursor(&document);
    for (int i = 0; i < 3000; ++i)
        cursor.insertText(QStringLiteral("Paragraph %1 of a long note\n").arg(i));
    auto* layout = new ParagraphLayout(&document);
    document.setDocumentLayout(layout);
    document.setPageSize(QSizeF(500, -1));
    // Everything is laid out first so the counts below measure only what each keystroke causes.
    layout->finishLayout();
    const double height = layout->documentSize().height();
    for (const int paragraph : {0, 1500, 2999}) {
        SCOPED_TRACE(paragraph);
        const qint64 before = layout->laidOutCount();
        QTextCursor typing(document.findBlockByNumber(paragraph));
        typing.insertText(QStringLiteral("a"));
        // Typing one character at the start, in the middle or at the end lays out exactly one
        // paragraph.
        EXPECT_EQ(layout->laidOutCount() - before, 1);
        // The added character does not make its line wrap, so the height is expected to match
        // exactly.
        EXPECT_EQ(layout->documentSize().height(), height);
    }
    // A new paragraph moves everything below it by one line.
    const QRectF last = layout->blockBoundingRect(document.lastBlock());
    // A break at the start of paragraph 10 leaves an empty paragraph 10 and moves the old one to
    // 11.
    QTextCursor(document.findBlockByNumber(10)).insertBlock();
    EXPECT_GT(layout->blockBoundingRect(document.lastBlock()).top(), last.top());
    // The last paragraph moves by the distance between paragraphs 10 and 11, i.e. by the height of
    // the new empty paragraph.
    EXPECT_EQ(layout->blockBoundingRect(document.lastBlock()).top() - last.top(),
              layout->blockBoundingRect(document.findBlockByNumber(11)).top() -
                  layout->blockBoundingRect(document.findBlockByNumber(10)).top());
}

// Lists, tables, paragraph spacing and the like are Qt's layout's to draw: such a note never gets
// the paragraph layout, and an edit that brings them in hands the note back, with the editor's
// image handling.
TEST(ParagraphLayout, StructureItDoesNotDrawGoesBackToQtsLayout) {
    const struct {
        const char* name;
        std::function<void(QTextCursor&)> insert;
    } cases[] = {
        {"a list", [](QTextCursor& c) { c.insertList(QTextListFormat::ListDisc); }},
        {"a table", [](QTextCursor& c) { c.insertTable(2, 2); }},
        {"paragraph spacing",
         [](QTextCursor& c) {
             QTextBlockFormat format;
             format.setTopMargin(12);
             c.insertBlock(format);
         }},
        {"a line height",
         [](QTextCursor& c) {
             QTextBlockFormat format;
             format.setLineHeight(200, QTextBlockFormat::ProportionalHeight);
             c.setBlockFormat(format);
         }},
        {"a paragraph background",
         [](QTextCursor& c) {
             QTextBlockFormat format;
             format.setBackground(Qt::yellow);
             c.setBlockFormat(format);
         }},
        {"HTML with paragraphs",
         [](QTextCursor& c) { c.insertHtml(QStringLiteral("<p>one</p><p>two</p><hr/>")); }},
    };
    // Each case starts from a fresh context with a plain two-paragraph note, which RichTextContext
    // gives a ParagraphLayout, as the assertion below requires.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RichTextContext context;
        context.setAttributedText(RichText::fromPlainText(QStringLiteral("Plain note\nwith two paragraphs")));
        QTextDocument* document = context.document();
        ASSERT_TRUE(qobject_cast<ParagraphLayout*>(document->documentLayout()));
        document->setPageSize(QSizeF(400, -1));
        // The returned handler is kept to check that the layout taking over draws images with the
        // same object.
        AttachmentImageHandler* images =
            AttachmentImageHandler::install(*document, 200, AttachmentImageHandler::Drawing::FullImage);
        QTextCursor cursor(document);
        cursor.movePosition(QTextCursor::End);
        c.insert(cursor);
        // The text is taken before the hand-back, so the switch of layout can be shown not to
        // change the content.
        const QString text = document->toPlainText();
        // The layout is checked only after pending events run, so the hand-back may happen in a
        // later event rather than during the edit.
        QCoreApplication::processEvents();
        EXPECT_FALSE(qobject_cast<ParagraphLayout*>(document->documentLayout()));
        EXPECT_EQ(document->toPlainText(), text);
        // Images are still drawn no wider than the editor.
        EXPECT_EQ(
            dynamic_cast<QObject*>(document->documentLayout()->handlerForObject(QTextFormat::ImageObject)),
            images);
        // The edited document itself no longer qualifies for the paragraph layout.
        EXPECT_FALSE(ParagraphLayout::supports(*document));

        // Opened again, the note starts with Qt's layout.
        RichTextContext reopened;
        // A clone keeps the structure that disqualified the note, so a new context loading it must
        // not choose the paragraph layout.
        reopened.setAttributedText(RichText(std::unique_ptr<QTextDocument>(document->clone())));
        EXPECT_FALSE(qobject_cast<ParagraphLayout*>(reopened.document()->documentLayout()));
    }
}
