/*
 * Tests that the incremental snapshotter yields copies equal to the live document, compared
 * through HTML, a readable dump, the codec's stored bytes and the plain text. RandomEditor applies
 * one randomly chosen edit per step at positions drawn from the document's current length, and a
 * snapshot is compared every third step. Other tests check that one typed character in a long note
 * re-reads at most three paragraphs. They also check that a snapshot stays fixed while editing
 * goes on and can become a document on a worker thread, and that tables, frames and a formatted
 * first paragraph survive whole copies.
 */
#include "RichTextDump.h"

#include "notes/RichTextAttachments.h"
#include "notes/RichTextSnapshotter.h"
#include "notes/RtfdCodec.h"

#include <QBuffer>
#include <QImage>
#include <QRandomGenerator>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextList>
#include <QTextTable>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <functional>

using namespace quorvel;
using quorvel::testing::dump;

namespace {

// Encodes a 12 by 8 image filled with one colour as PNG in memory, matching the QSizeF(12, 8) the
// callers give attachments::add.
QByteArray pngBytes(QColor color) {
    QImage image(12, 8, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Everything a copy must keep: what a user sees (with lists and images), the stored form
// (image bytes included) and the plain text.
struct Content {
    std::string html;
    // The test dump, which shows list membership and images that HTML alone may render alike.
    std::string seen;
    // The codec's encoding, so image bytes and anything else the stored form carries must also
    // match.
    QByteArray stored;
    QString plain;
    // Defaulted comparison checks all four fields, so a difference in any one form fails the
    // assertion.
    bool operator==(const Content&) const = default;
};

// Builds each form from the same document in one call; the codec is default-constructed here,
// unlike the fixed-clock codec of the codec tests.
Content contentOf(const QTextDocument& document) {
    const RtfdCodec codec;
    return Content{document.toHtml().toStdString(), dump(document), codec.encodeDocument(document),
                   document.toPlainText()};
}

// Lets gtest print the readable dump, not the HTML or raw bytes, when two Content values differ.
void PrintTo(const Content& content, std::ostream* os) {
    *os << content.seen;
}

// Edits a user (or the toolbar, undo, paste) makes, at places a seeded generator picks.
class RandomEditor {
public:
    // The seed fixes the sequence of random choices, so a failing seed replays the same edits from
    // the same starting text.
    RandomEditor(QTextDocument& document, quint32 seed)
        : m_document(document)
        , m_random(seed) {}

    void step() {
        // Rebuilt on each step; every lambda draws its own positions and formats from m_random, so
        // the draw order is part of what a seed reproduces.
        const std::function<void()> edits[] = {
            [this] { cursorAt(position()).insertText(word(), randomCharFormat()); },
            [this] { cursorAt(position()).insertText(word()); },
            [this] { cursorAt(position()).insertBlock(); },
            [this] { selection().removeSelectedText(); },
            [this] { selection().mergeCharFormat(randomCharFormat()); },
            [this] {
                QTextBlockFormat format;
                format.setAlignment(m_random.bounded(2) ? Qt::AlignHCenter : Qt::AlignRight);
                // Left margin of 0, 30 or 60.
                format.setLeftMargin(m_random.bounded(3) * 30);
                selection().mergeBlockFormat(format);
            },
            [this] {
                QTextCharFormat format;
                // Point size from 10 to 19, set as the block's character format rather than on any
                // text.
                format.setFontPointSize(10 + m_random.bounded(10));
                cursorAt(position()).setBlockCharFormat(format);
            },
            [this] {
                // A random colour, so inserted images usually differ in their bytes as well as in
                // their position.
                const QByteArray image = pngBytes(QColor::fromRgb(m_random.generate()));
                cursorAt(position())
                    .insertText(QString(QChar::ObjectReplacementCharacter),
                                attachments::add(m_document, image, QSizeF(12, 8)));
            },
            [this] {
                QTextCursor cursor = cursorAt(position());
                // Looks up a list at a second random position; if one exists and the cursor's
                // block is in no list, the block joins it, otherwise a new disc or decimal list is
                // made there. A block already in a list is left unchanged.
                if (QTextList* list = cursorAt(position()).currentList(); list && !cursor.currentList())
                    list->add(cursor.block());
                else if (!cursor.currentList())
                    cursor.createList(m_random.bounded(2) ? QTextListFormat::ListDisc
                                                          : QTextListFormat::ListDecimal);
            },
            [this] {
                // Finds a list at one random position and removes from it the block at a second
                // random position.
                if (QTextList* list = cursorAt(position()).currentList())
                    list->remove(cursorAt(position()).block());
            },
            [this] { m_document.undo(); },
            [this] { m_document.redo(); },
            [this] {
                // Several changes in one edit block are reported as one change.
                QTextCursor cursor = cursorAt(position());
                // Everything up to endEditBlock is one undo step, so a later undo or redo reverts
                // or restores all five changes together.
                cursor.beginEditBlock();
                cursor.insertText(word());
                cursor.insertBlock();
                cursor.insertText(word(), randomCharFormat());
                // A separate cursor deletes at another random position inside the same edit block,
                // so the block mixes edits at unrelated places.
                cursorAt(position()).deletePreviousChar();
                cursor.endEditBlock();
            },
        };
        // Each of the twelve edits is equally likely.
        edits[m_random.bounded(int(std::size(edits)))]();
    }

private:
    // Returns 0 to characterCount() - 1, the range of valid cursor positions.
    int position() { return m_random.bounded(m_document.characterCount()); }

    QTextCursor cursorAt(int position) {
        QTextCursor cursor(&m_document);
        // Keeps the cursor at or before characterCount() - 1, the last valid position.
        cursor.setPosition(std::min(position, m_document.characterCount() - 1));
        return cursor;
    }

    QTextCursor selection() {
        QTextCursor cursor = cursorAt(position());
        // Extends from the random anchor by 0 to 39 characters, clamped to the last valid
        // position, so a selection can be empty or cross paragraphs.
        cursor.setPosition(
            std::min(cursor.position() + m_random.bounded(40), m_document.characterCount() - 1),
            QTextCursor::KeepAnchor);
        return cursor;
    }

    QString word() {
        // Mixes Latin with an umlaut, CJK, an emoji outside the BMP, right-to-left Hebrew, a word
        // with no trailing space and a tab.
        static const QStringList words{"alpha ", "Übersicht ", "会议 ", "😀 ", "x", "שלום ", "\t"};
        return words.at(m_random.bounded(int(words.size())));
    }

    QTextCharFormat randomCharFormat() {
        QTextCharFormat format;
        // Five outcomes: the default branch is taken for 4 and sets underline.
        switch (m_random.bounded(5)) {
        case 0:
            format.setFontWeight(QFont::Bold);
            break;
        case 1:
            format.setFontItalic(true);
            break;
        case 2:
            format.setForeground(QColor::fromRgb(m_random.generate()));
            break;
        case 3:
            format.setVerticalAlignment(QTextCharFormat::AlignSuperScript);
            break;
        default:
            format.setFontUnderline(true);
            break;
        }
        return format;
    }

    QTextDocument& m_document;
    QRandomGenerator m_random;
};

} // namespace

// The snapshot after any sequence of edits holds exactly what a full copy of the document
// holds, while each snapshot reads only the paragraphs edited since the previous one.
TEST(RichTextSnapshotter, MatchesAFullCopyAfterAnySequenceOfEdits) {
    // Eight seeds, each from a fresh document; SCOPED_TRACE prints the seed with any failure.
    for (const quint32 seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        SCOPED_TRACE(seed);
        QTextDocument document;
        document.setUndoRedoEnabled(true);
        // insertText turns each "\n" into a paragraph separator, so the document starts with three
        // blocks.
        QTextCursor(&document).insertText(QStringLiteral("first paragraph\nsecond one\nthird"));
        // Made after the starting text, so the first snapshot already covers it and later
        // snapshots see only the random edits.
        RichTextSnapshotter snapshotter(document);
        RandomEditor editor(document, seed);
        for (int step = 0; step < 150; ++step) {
            editor.step();
            // Snapshots only on steps 0, 3, 6 … 147, so up to three edits pile up between two
            // snapshots, and 50 snapshots are checked per seed.
            if (step % 3 != 0)
                continue;
            const RichText snapshot = snapshotter.snapshot().toRichText();
            // ASSERT stops the seed at the first mismatch so later steps do not repeat the same
            // failure.
            ASSERT_EQ(contentOf(*snapshot.document()), contentOf(document)) << "after step " << step;
        }
    }
}

TEST(RichTextSnapshotter, ATypedCharacterInALongNoteReadsOnlyItsParagraphAgain) {
    QTextDocument document;
    QTextCursor cursor(&document);
    // 2000 lines each ending in "\n" give 2001 blocks, the last one empty.
    for (int i = 0; i < 2000; ++i)
        cursor.insertText(QStringLiteral("paragraph %1 of a long note\n").arg(i));
    RichTextSnapshotter snapshotter(document);
    const qint64 initial = snapshotter.capturedBlockCount();
    EXPECT_EQ(initial, document.blockCount());

    // Block 1000 holds "paragraph 1000 of a long note"; typing goes at its end.
    QTextCursor typing(document.findBlockByNumber(1000));
    typing.movePosition(QTextCursor::EndOfBlock);
    typing.insertText(QStringLiteral("!"));
    const RichText text = snapshotter.snapshot().toRichText();

    // The edited paragraph and its two neighbours.
    EXPECT_LE(snapshotter.capturedBlockCount() - initial, 3);
    EXPECT_EQ(text.document()->findBlockByNumber(1000).text(),
              QStringLiteral("paragraph 1000 of a long note!"));
    // The whole text must still match, so paragraphs that were not re-read are reused as they
    // were.
    EXPECT_EQ(text.toPlainText(), document.toPlainText());
}

// A snapshot is a value: editing on goes unseen, and it may become a document on a worker while
// the editing continues.
TEST(RichTextSnapshotter, ASnapshotKeepsItsMomentAndConvertsOnAnotherThread) {
    QTextDocument document;
    QTextCursor cursor(&document);
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    cursor.insertText(QStringLiteral("kept "), bold);
    cursor.insertText(QString(QChar::ObjectReplacementCharacter),
                      attachments::add(document, pngBytes(Qt::red), QSizeF(12, 8)));
    RichTextSnapshotter snapshotter(document);
    // A full copy taken at the same moment as the snapshot, used as the reference.
    const RichText atSnapshot = RichText::snapshotOf(document);
    const RichTextSnapshot snapshot = snapshotter.snapshot();

    // The lambda captures the snapshot by value and converts it on a pool thread while the main
    // thread edits the document below.
    QFuture<RichText> converted = QtConcurrent::run([snapshot] { return snapshot.toRichText(); });
    cursor.insertText(QStringLiteral(" later"));
    QTextCursor(&document).insertBlock();
    converted.waitForFinished();

    EXPECT_EQ(contentOf(*converted.result().document()), contentOf(*atSnapshot.document()));
    EXPECT_EQ(contentOf(*snapshot.toRichText().document()), contentOf(*atSnapshot.document()));
    // A fresh snapshot must differ from the old one, proving the later edits were made and that
    // only the old snapshot ignores them.
    EXPECT_NE(contentOf(*snapshotter.snapshot().toRichText().document()), contentOf(*atSnapshot.document()));
}

// Content paragraphs cannot describe on their own is copied whole, never lost.
TEST(RichTextSnapshotter, TablesAndFramesAreCopiedWhole) {
    const std::function<void(QTextCursor&)> cases[] = {
        [](QTextCursor& cursor) {
            // A 2 by 3 table with text in the middle cell of the second row.
            cursor.insertTable(2, 3)->cellAt(1, 1).firstCursorPosition().insertText("cell");
        },
        [](QTextCursor& cursor) {
            QTextFrameFormat format;
            format.setBorder(1);
            cursor.insertFrame(format)->firstCursorPosition().insertText("framed");
        },
    };
    for (const auto& insert : cases) {
        QTextDocument document;
        QTextCursor cursor(&document);
        cursor.insertText(QStringLiteral("before "));
        // Made before the table or frame is inserted, so the snapshot must pick it up as an edit
        // and copy it whole.
        RichTextSnapshotter snapshotter(document);
        insert(cursor);
        EXPECT_EQ(contentOf(*snapshotter.snapshot().toRichText().document()), contentOf(document));
    }
}

// The whole-document copy (used for tables) once dropped the formatting of an empty first
// paragraph: a centred empty line at the top of a note came back left-aligned.
TEST(RichTextSnapshotter, AFullCopyKeepsTheFormatOfTheFirstParagraph) {
    // Both an empty and a non-empty first paragraph, since the empty one takes a different path
    // through the copy.
    for (const QString& firstText : {QString(), QStringLiteral("x")}) {
        SCOPED_TRACE(firstText.toStdString());
        QTextDocument document;
        QTextCursor cursor(&document);
        QTextBlockFormat centred;
        centred.setAlignment(Qt::AlignHCenter);
        centred.setLeftMargin(30);
        // Block format and block character format are set before any text, so an empty first
        // paragraph carries them only as formats.
        cursor.setBlockFormat(centred);
        QTextCharFormat large;
        large.setFontPointSize(20);
        cursor.setBlockCharFormat(large);
        cursor.insertText(firstText);
        // The second paragraph gets a default block format, so only the first is centred and
        // indented.
        cursor.insertBlock(QTextBlockFormat());
        cursor.insertText(QStringLiteral("y"));
        EXPECT_EQ(contentOf(*RichText::snapshotOf(document).document()), contentOf(document));
    }
}
