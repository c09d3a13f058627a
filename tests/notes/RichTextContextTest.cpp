#include "notes/RichTextContext.h"
#include "notes/RtfdCodec.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>

#include <gtest/gtest.h>

using namespace quorvel;

// Paragraphs of a note without right-to-left letters are laid out left to right without a scan
// for their direction; the first such letter brings the scan back, so a Hebrew or Arabic paragraph
// still reads right to left. What is stored never carries the display setting.
TEST(RichTextContext, ParagraphDirectionFollowsTheTextWhateverIsTyped) {
    const struct {
        const char* name;
        QString loaded;
        QString typed;
        Qt::LayoutDirection fixedBefore;
        Qt::LayoutDirection fixedAfter;
    } cases[] = {
        {"left to right only", QStringLiteral("Meeting notes\n12:30"), QStringLiteral("\nmore"),
         Qt::LeftToRight, Qt::LeftToRight},
        {"Hebrew typed later", QStringLiteral("Meeting notes"), QStringLiteral("\nשלום"), Qt::LeftToRight,
         Qt::LayoutDirectionAuto},
        {"Arabic loaded", QStringLiteral("Notes\nمرحبا"), QStringLiteral("\nسلام"), Qt::LayoutDirectionAuto,
         Qt::LayoutDirectionAuto},
        {"right-to-left letter outside the basic plane", QStringLiteral("Notes"),
         QStringLiteral("\n") + QString::fromUcs4(U"\U00010800"), Qt::LeftToRight, Qt::LayoutDirectionAuto},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RichTextContext context;
        context.setAttributedText(RichText::fromPlainText(c.loaded));
        QTextDocument& document = *context.document();
        EXPECT_EQ(document.defaultTextOption().textDirection(), c.fixedBefore);

        QTextCursor cursor(&document);
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(c.typed);
        EXPECT_EQ(document.defaultTextOption().textDirection(), c.fixedAfter);
        // Every paragraph has the direction it has in a document that never had it fixed.
        QTextDocument reference;
        reference.setPlainText(c.loaded + c.typed);
        ASSERT_EQ(document.blockCount(), reference.blockCount());
        for (int i = 0; i < reference.blockCount(); ++i)
            EXPECT_EQ(document.findBlockByNumber(i).textDirection(),
                      reference.findBlockByNumber(i).textDirection())
                << i;

        const RichText stored = context.attributedString();
        EXPECT_EQ(stored.document()->defaultTextOption().textDirection(), Qt::LayoutDirectionAuto);
        EXPECT_EQ(stored.toPlainText(), c.loaded + c.typed);
    }
}

namespace {

// "kind/level[/done]" for each paragraph in a list, "-" for the rest.
QStringList listShape(const QTextDocument& document) {
    QStringList shape;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextList* list = block.textList();
        if (!list) {
            shape << QStringLiteral("-");
            continue;
        }
        const QTextBlockFormat::MarkerType marker = block.blockFormat().marker();
        QString kind = marker != QTextBlockFormat::MarkerType::NoMarker ? QStringLiteral("task")
                       : list->format().style() == QTextListFormat::ListDecimal ||
                               list->format().style() == QTextListFormat::ListLowerAlpha ||
                               list->format().style() == QTextListFormat::ListLowerRoman
                           ? QStringLiteral("number")
                           : QStringLiteral("bullet");
        QString item = kind + QLatin1Char('/') + QString::number(list->format().indent());
        if (marker == QTextBlockFormat::MarkerType::Checked)
            item += QStringLiteral("/done");
        shape << item;
    }
    return shape;
}

// Types text at the end the way the editor does: characters, then the shortcut check after a space.
void type(RichTextContext& context, const QString& text) {
    for (const QChar c : text) {
        QTextCursor cursor = context.cursor();
        if (c == u'\n')
            cursor.insertBlock();
        else
            cursor.insertText(QString(c));
        context.setCursor(cursor);
        if (c == u' ')
            context.applyListShortcut();
    }
}

} // namespace

TEST(RichTextContext, TypingShortcutsTabAndTheToolbarMakeListsThatAreStored) {
    RichTextContext context;
    type(context, QStringLiteral("Agenda\n- first\nsecond\n"));
    // Tab nests the item under the one above; Shift+Tab brings it back.
    type(context, QStringLiteral("nested"));
    ASSERT_TRUE(context.changeListLevel(1));
    type(context, QStringLiteral("\n"));
    ASSERT_TRUE(context.changeListLevel(-1));
    ASSERT_TRUE(context.changeListLevel(-1)) << "out of the list";
    type(context, QStringLiteral("plain"));
    EXPECT_FALSE(context.changeListLevel(1)) << "Tab is a tab outside a list";
    type(context, QStringLiteral("\n1. one\ntwo\n"));
    ASSERT_TRUE(context.changeListLevel(-1));
    type(context, QStringLiteral("[ ] buy milk\ncall Ann\n"));
    ASSERT_TRUE(context.changeListLevel(-1));
    type(context, QStringLiteral("* shortcut only at the start, not in - the middle"));

    QTextDocument& document = *context.document();
    EXPECT_EQ(document.toPlainText(),
              QStringLiteral("Agenda\nfirst\nsecond\nnested\nplain\none\ntwo\nbuy milk\n"
                             "call Ann\nshortcut only at the start, not in - the middle"));
    // Tick the first task.
    context.toggleTask(document.findBlockByNumber(7).position());
    const QStringList expected{QStringLiteral("-"),        QStringLiteral("bullet/1"),
                               QStringLiteral("bullet/1"), QStringLiteral("bullet/2"),
                               QStringLiteral("-"),        QStringLiteral("number/1"),
                               QStringLiteral("number/1"), QStringLiteral("task/1/done"),
                               QStringLiteral("task/1"),   QStringLiteral("bullet/1")};
    EXPECT_EQ(listShape(document), expected);
    // A nested item sits one step in, where it sits when the note is read back: its level is its
    // list's alone, with no paragraph indent left over from the list it came from.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block.textList()) {
            EXPECT_EQ(block.blockFormat().indent(), 0) << block.text().toStdString();
        }
    }
    EXPECT_EQ(document.findBlockByNumber(6).textList()->itemText(document.findBlockByNumber(6)),
              QStringLiteral("2."));

    // The toolbar: the selection's kind is shown, and pressing it again makes plain paragraphs.
    QTextCursor numbers(&document);
    numbers.setPosition(document.findBlockByNumber(5).position());
    numbers.setPosition(document.findBlockByNumber(6).position() + 2, QTextCursor::KeepAnchor);
    context.setCursor(numbers);
    EXPECT_EQ(context.selectionFormat().list, ListKind::numbered);
    context.toggleList(ListKind::numbered);
    EXPECT_EQ(listShape(document).mid(5, 2), (QStringList{QStringLiteral("-"), QStringLiteral("-")}));
    context.toggleList(ListKind::checklist);
    EXPECT_EQ(listShape(document).mid(5, 2),
              (QStringList{QStringLiteral("task/1"), QStringLiteral("task/1")}));
    context.toggleList(ListKind::numbered);
    EXPECT_EQ(listShape(document).mid(5, 2),
              (QStringList{QStringLiteral("number/1"), QStringLiteral("number/1")}));

    // Stored and read back: kinds, levels, ticks and text.
    const std::optional<QByteArray> stored = RtfdCodec().encode(context.attributedString());
    ASSERT_TRUE(stored);
    const std::unique_ptr<QTextDocument> reread = RtfdCodec::decodeDocument(*stored);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->toPlainText(), document.toPlainText());
    EXPECT_EQ(listShape(*reread), listShape(document));
}
