#include "notes/RichTextContext.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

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
