// Rendering of summaries: GitHub-flavoured Markdown into a text document, with raw HTML shown as
// text and nothing fetched.
#include "summary/MarkdownDocument.h"

#include "support/Printers.h"

#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTextList>
#include <QTextTable>

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// One fragment's text paired with its character format, as collected by runs().
struct TextRun {
    QString text;
    QTextCharFormat format;
};

// Every piece of text with its character format, in document order (table cells included).
QList<TextRun> runs(const QTextDocument& document) {
    QList<TextRun> out;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            // Only valid fragments are kept. Iterating blocks from begin() also covers blocks
            // inside table cells.
            if (fragment.isValid())
                out.append({fragment.text(), fragment.charFormat()});
        }
    }
    return out;
}

// Returns the first run whose text contains `text` as a substring, or nullopt. Callers that need
// an exact run, like InlineMarksAndAutolinks, compare the text again.
std::optional<TextRun> runWith(const QTextDocument& document, const QString& text) {
    for (const TextRun& run : runs(document)) {
        if (run.text.contains(text))
            return run;
    }
    return std::nullopt;
}

QList<QTextBlock> blocks(const QTextDocument& document) {
    QList<QTextBlock> out;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        out.append(block);
    return out;
}

// Looks only at the root frame's direct child frames and returns the first that is a QTextTable,
// or nullptr if none is.
QTextTable* firstTable(const QTextDocument& document) {
    for (QTextFrame* frame : document.rootFrame()->childFrames()) {
        if (auto* table = qobject_cast<QTextTable*>(frame))
            return table;
    }
    return nullptr;
}

// Selects from the cell's first to its last cursor position; an empty cell yields an empty string.
QString cellText(QTextTable* table, int row, int column) {
    const QTextTableCell cell = table->cellAt(row, column);
    QTextCursor cursor = cell.firstCursorPosition();
    cursor.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
    return cursor.selectedText();
}

// Records every resource the document is asked for, then refuses like the real one.
class RecordingDocument : public MarkdownDocument {
public:
    // Every URL passed to loadResource, in call order; the image test expects this list to stay
    // empty.
    QList<QUrl> requested;

protected:
    // Records the URL first, then defers to the base class, so the document behaves as it would
    // without recording.
    QVariant loadResource(int type, const QUrl& name) override {
        requested.append(name);
        return MarkdownDocument::loadResource(type, name);
    }
};

} // namespace

TEST(MarkdownDocument, TablesKeepCellsHeaderAndColumnAlignment) {
    MarkdownDocument document;
    // Alignment row ":---", ":---:", "---:" means left, centre and right. The "Budget | Ben" row
    // has only two cells.
    document.render(QStringLiteral("## Owners\n\n"
                                   "| Task | Owner | Due |\n"
                                   "|:-----|:-----:|----:|\n"
                                   "| Screens | *Anna* | May 3 |\n"
                                   "| Budget | Ben |\n"
                                   "\n"
                                   "After the table."));
    QTextTable* table = firstTable(document);
    ASSERT_NE(table, nullptr);
    // Three rows: the header plus two body rows. The separator line is not a row.
    EXPECT_EQ(table->rows(), 3);
    EXPECT_EQ(table->columns(), 3);
    EXPECT_EQ(cellText(table, 0, 0), QStringLiteral("Task"));
    EXPECT_EQ(cellText(table, 1, 1), QStringLiteral("Anna"));
    EXPECT_EQ(cellText(table, 1, 2), QStringLiteral("May 3"));
    // A short row is padded with empty cells.
    EXPECT_EQ(cellText(table, 2, 0), QStringLiteral("Budget"));
    EXPECT_EQ(cellText(table, 2, 2), QString());

    // Header cells are bold, and body cells are not.
    EXPECT_EQ(table->cellAt(0, 0).firstCursorPosition().charFormat().fontWeight(), QFont::Bold);
    EXPECT_NE(table->cellAt(1, 0).firstCursorPosition().charFormat().fontWeight(), QFont::Bold);
    EXPECT_TRUE(runWith(document, QStringLiteral("Anna"))->format.fontItalic());
    // The mask keeps only horizontal bits, since block alignment can carry vertical flags as well.
    const Qt::Alignment expected[] = {Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignRight};
    for (int column = 0; column < 3; ++column)
        EXPECT_EQ(table->cellAt(1, column).firstCursorPosition().blockFormat().alignment() &
                      Qt::AlignHorizontal_Mask,
                  expected[column])
            << column;

    // Text before and after stays outside the table, in order.
    const QString plain = document.toPlainText();
    EXPECT_TRUE(plain.startsWith(QStringLiteral("Owners"))) << plain.toStdString();
    EXPECT_TRUE(plain.trimmed().endsWith(QStringLiteral("After the table."))) << plain.toStdString();
    // The heading is the block directly before the table's first cell, so nothing was inserted
    // between them.
    EXPECT_EQ(table->cellAt(0, 0).firstCursorPosition().block().previous().text(), QStringLiteral("Owners"));
}

TEST(MarkdownDocument, TaskListItemsAreCheckboxesInOneList) {
    MarkdownDocument document;
    document.render(QStringLiteral("- [ ] Send the slides\n"
                                   "- [x] Book the room\n"
                                   "- Plain point\n"));
    const QList<QTextBlock> all = blocks(document);
    ASSERT_EQ(all.size(), 3);
    const QStringList texts{all[0].text(), all[1].text(), all[2].text()};
    EXPECT_EQ(texts, (QStringList{"Send the slides", "Book the room", "Plain point"}));
    // "[ ]" maps to Unchecked and "[x]" to Checked, while the plain item gets no marker.
    EXPECT_EQ(all[0].blockFormat().marker(), QTextBlockFormat::MarkerType::Unchecked);
    EXPECT_EQ(all[1].blockFormat().marker(), QTextBlockFormat::MarkerType::Checked);
    EXPECT_EQ(all[2].blockFormat().marker(), QTextBlockFormat::MarkerType::NoMarker);
    ASSERT_NE(all[0].textList(), nullptr);
    // All three items, checkbox and plain alike, belong to one QTextList with count 3.
    EXPECT_EQ(all[0].textList(), all[2].textList());
    EXPECT_EQ(all[0].textList()->count(), 3);
}

TEST(MarkdownDocument, RawHtmlIsShownAsTextAndNeverInterpreted) {
    MarkdownDocument document;
    document.render(QStringLiteral("Before\n\n"
                                   "<script>alert('x')</script>\n\n"
                                   "Inline <b>bold?</b> and <img src=\"https://tracker.example/p.gif\">.\n"));
    const QString plain = document.toPlainText();
    EXPECT_TRUE(plain.contains(QStringLiteral("<script>alert('x')</script>"))) << plain.toStdString();
    EXPECT_TRUE(plain.contains(
        QStringLiteral("Inline <b>bold?</b> and <img src=\"https://tracker.example/p.gif\">.")))
        << plain.toStdString();
    const std::optional<TextRun> bold = runWith(document, QStringLiteral("bold?"));
    ASSERT_TRUE(bold);
    // "<b>" stays literal text and does not make "bold?" bold.
    EXPECT_NE(bold->format.fontWeight(), QFont::Bold);
    // No run may be an image, so the <img> tag creates nothing that could be loaded.
    for (const TextRun& run : runs(document))
        EXPECT_FALSE(run.format.isImageFormat()) << run.text.toStdString();
    // Copying the selection gives the same literal text.
    QTextCursor all(&document);
    all.select(QTextCursor::Document);
    EXPECT_TRUE(all.selection().toPlainText().contains(QStringLiteral("<script>")));
}

TEST(MarkdownDocument, ImagesAreLinksAndNoResourceIsRequested) {
    RecordingDocument document;
    document.render(QStringLiteral(
        "![Team photo](https://images.example/team.png) and ![](https://images.example/x.png)"));
    // Laying the document out is when images would be fetched.
    document.setTextWidth(400);
    (void)document.size();
    // Even after layout, no resource was asked for.
    EXPECT_TRUE(document.requested.isEmpty());
    for (const TextRun& run : runs(document))
        EXPECT_FALSE(run.format.isImageFormat()) << run.text.toStdString();
    const std::optional<TextRun> photo = runWith(document, QStringLiteral("Team photo"));
    ASSERT_TRUE(photo);
    // The image turns into a link whose text is the description and whose href is the image
    // address.
    EXPECT_EQ(photo->format.anchorHref(), QStringLiteral("https://images.example/team.png"));
    // Without a description the address itself is the link text.
    EXPECT_TRUE(runWith(document, QStringLiteral("https://images.example/x.png")));
}

TEST(MarkdownDocument, InlineMarksAndAutolinks) {
    struct Case {
        const char* markdown;
        const char* text;
        std::function<bool(const QTextCharFormat&)> holds;
    };
    // Each case gives the Markdown, the exact run text expected, and a predicate on that run's
    // format. Inline code is recognised by a background brush.
    const QList<Case> cases{
        {"~~dropped~~ plan", "dropped", [](const QTextCharFormat& f) { return f.fontStrikeOut(); }},
        {"visit https://quorvel.example/docs today", "https://quorvel.example/docs",
         [](const QTextCharFormat& f) {
             return f.isAnchor() && f.anchorHref() == "https://quorvel.example/docs";
         }},
        {"see [the notes](https://example.com/n)", "the notes",
         [](const QTextCharFormat& f) { return f.isAnchor() && f.anchorHref() == "https://example.com/n"; }},
        {"**key** point", "key", [](const QTextCharFormat& f) { return f.fontWeight() == QFont::Bold; }},
        {"run `make` now", "make",
         [](const QTextCharFormat& f) { return f.background().style() != Qt::NoBrush; }},
    };
    for (const Case& c : cases) {
        MarkdownDocument document;
        document.render(QString::fromUtf8(c.markdown));
        const std::optional<TextRun> run = runWith(document, QString::fromUtf8(c.text));
        ASSERT_TRUE(run) << c.markdown << " -> " << document.toPlainText().toStdString();
        // The equality checks that the mark covers exactly the word and not the surrounding text.
        EXPECT_EQ(run->text, QString::fromUtf8(c.text)) << c.markdown;
        EXPECT_TRUE(c.holds(run->format)) << c.markdown;
    }
}

TEST(MarkdownDocument, BlocksInOrderWithListsCodeAndNumbersThatDoNotStartAtOne) {
    MarkdownDocument document;
    // Mixes a heading, an ordered list with a nested bullet, a paragraph, a list item numbered 3,
    // a quote, a fenced code block, a rule and an entity.
    document.render(QStringLiteral("# Title\n\n"
                                   "1. first\n"
                                   "2. second\n"
                                   "   - nested\n\n"
                                   "Between.\n\n"
                                   "3. third\n\n"
                                   "> quoted\n\n"
                                   "```\n"
                                   "a  =  1\n"
                                   "b = 2\n"
                                   "```\n"
                                   "---\n"
                                   "End &amp; more"));
    QStringList texts;
    for (const QTextBlock& block : blocks(document))
        texts << block.text();
    // The item after the paragraph keeps "3. " in its block text. Code keeps its double spaces,
    // the rule is an empty block, and "&amp;" is decoded.
    EXPECT_EQ(texts, (QStringList{"Title", "first", "second", "nested", "Between.", "3. third", "quoted",
                                  "a  =  1", "b = 2", "", "End & more"}));
    const QList<QTextBlock> all = blocks(document);
    // Block indexes follow `texts`: 0 heading, 1–2 one decimal list, 3 a separate, more indented
    // nested list, 4 outside any list, 6 quote, 7 code, 9 rule.
    EXPECT_EQ(all[0].blockFormat().headingLevel(), 1);
    ASSERT_NE(all[1].textList(), nullptr);
    EXPECT_EQ(all[1].textList()->format().style(), QTextListFormat::ListDecimal);
    EXPECT_EQ(all[1].textList(), all[2].textList());
    ASSERT_NE(all[3].textList(), nullptr);
    EXPECT_NE(all[3].textList(), all[1].textList());
    EXPECT_GT(all[3].textList()->format().indent(), all[1].textList()->format().indent());
    EXPECT_EQ(all[4].textList(), nullptr);
    EXPECT_GT(all[6].blockFormat().leftMargin(), 0);
    EXPECT_TRUE(all[7].blockFormat().nonBreakableLines());
    EXPECT_TRUE(all[9].blockFormat().hasProperty(QTextFormat::BlockTrailingHorizontalRulerWidth));
}

TEST(MarkdownDocument, HostileInputRendersWithoutCrashing) {
    // Deeply nested quotes and lists, a one-column table whose rows have three cells, a NUL with a
    // lone surrogate, and an empty string.
    const QList<QString> inputs{
        QString(20000, QLatin1Char('>')) + QStringLiteral(" deep"),
        QStringLiteral("- ").repeated(5000) + QStringLiteral("deep"),
        QStringLiteral("|a|\n|-|\n") + QStringLiteral("|x|y|z|\n").repeated(2000),
        QString(QChar(0)) + QChar(0xD800) + QStringLiteral(" broken \uFFFD"),
        QString(),
    };
    for (const QString& input : inputs) {
        MarkdownDocument document;
        document.render(input);
        // The source text is kept exactly as given, whatever the renderer made of it.
        EXPECT_EQ(document.markdownSource(), input);
    }
    MarkdownDocument document;
    document.render(QStringLiteral("first"));
    // A second render replaces the first document instead of appending to it.
    document.render(QStringLiteral("second"));
    EXPECT_EQ(document.toPlainText(), QStringLiteral("second"));
}
