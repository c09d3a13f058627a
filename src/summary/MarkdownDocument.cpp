/*
 * Renders Markdown into a Qt text document. The source is parsed with cmark-gfm, attaching its
 * table, strikethrough, autolink and tasklist extensions when they are found. A DocumentBuilder
 * then walks the tree and writes formatted blocks, lists, quotes, code and tables through one
 * cursor. Inline styles stack as character formats that are pushed when a node is entered and
 * popped when it is left. Open lists, quote depth and the current table are kept as builder state
 * between events. Resources are never loaded, so an image shows as a link.
 */
#include "summary/MarkdownDocument.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextList>
#include <QTextTable>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The extensions register these node types when they are loaded; the library exports them without
// declaring them in an installed header.
extern "C" {
// enter and exit compare node types with these only after parseMarkdown has made sure the
// extensions are registered.
CMARK_GFM_EXTENSIONS_EXPORT extern cmark_node_type CMARK_NODE_TABLE;
CMARK_GFM_EXTENSIONS_EXPORT extern cmark_node_type CMARK_NODE_TABLE_ROW;
CMARK_GFM_EXTENSIONS_EXPORT extern cmark_node_type CMARK_NODE_TABLE_CELL;
CMARK_GFM_EXTENSIONS_EXPORT extern cmark_node_type CMARK_NODE_STRIKETHROUGH;
}

namespace quorvel {

namespace {

// Gaps below blocks: kParagraphSpacing after paragraphs, code, rules, tables and items of loose
// lists; kTightItemSpacing between items of tight lists.
constexpr qreal kParagraphSpacing = 8;
constexpr qreal kTightItemSpacing = 2;
constexpr qreal kQuoteIndent = 20;

// Freeing the root frees the whole tree under it when the NodePtr goes out of scope.
struct NodeDeleter {
    void operator()(cmark_node* node) const { cmark_node_free(node); }
};
using NodePtr = std::unique_ptr<cmark_node, NodeDeleter>;

NodePtr parseMarkdown(const QByteArray& utf8) {
    // Registration runs once per process, even when the first calls come at the same time.
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    // An extension that cannot be found is skipped, and parsing goes on without it.
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
        if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser, extension);
    }
    cmark_parser_feed(parser, utf8.constData(), size_t(utf8.size()));
    // The finished tree outlives the parser; freeing the parser leaves the root to the NodePtr.
    NodePtr root(cmark_parser_finish(parser));
    cmark_parser_free(parser);
    return root;
}

QString literalOf(cmark_node* node) {
    const char* text = cmark_node_get_literal(node);
    // A node without a literal yields a null QString.
    return text ? QString::fromUtf8(text) : QString();
}

// Code blocks and raw HTML keep their lines; the parser leaves a final line feed on them.
QStringList linesOf(QString text) {
    // Example: "a\nb\n" gives ["a", "b"]; without the chop the split would add a third, empty
    // line.
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.split(QLatin1Char('\n'));
}

QColor codeBackground() {
    // Mid grey at low alpha, so code stands out on light and dark palettes alike.
    return QColor(127, 127, 127, 40);
}

// Walks the parsed tree with cmark's iterator (no recursion, so deeply nested input cannot exhaust
// the stack) and writes blocks, lists and tables through one cursor.
class DocumentBuilder {
public:
    explicit DocumentBuilder(QTextDocument& document)
        : m_cursor(&document)
        , m_tasklist(cmark_find_syntax_extension("tasklist")) {
        // The base format; popFormat never removes it, so m_formats.back() is always valid.
        m_formats.push_back(QTextCharFormat());
    }

    void build(cmark_node* root) {
        cmark_iter* iter = cmark_iter_new(root);
        cmark_event_type event;
        // Container nodes give an enter and an exit event; leaf nodes such as text give only an
        // enter, so enter alone handles them.
        while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
            cmark_node* node = cmark_iter_get_node(iter);
            if (event == CMARK_EVENT_ENTER)
                enter(node);
            else
                exit(node);
        }
        cmark_iter_free(iter);
    }

private:
    // One entry for each open list, innermost last; list stays null until the first item's block
    // creates it.
    struct ListState {
        QTextListFormat format;
        QTextList* list = nullptr;
        bool tight = false;
        // Qt 6.4 lists always count from 1; lists that start elsewhere carry their numbers as text.
        std::optional<int> textNumber;
    };

    void enter(cmark_node* node) {
        const cmark_node_type type = cmark_node_get_type(node);
        // Extension node types are variables, not compile-time constants, so they cannot be switch
        // cases and are tested first.
        if (type == CMARK_NODE_TABLE)
            return startTable(node);
        if (type == CMARK_NODE_TABLE_ROW) {
            // Each row moves on from -1, so the header row lands at 0, and each row starts its
            // columns again at -1.
            ++m_row;
            m_column = -1;
            // Each row pushes a format, bold for the header, which is popped again when the row is
            // left.
            QTextCharFormat header = m_formats.back();
            if (cmark_gfm_extensions_get_table_row_is_header(node))
                header.setFontWeight(QFont::Bold);
            m_formats.push_back(header);
            return;
        }
        if (type == CMARK_NODE_TABLE_CELL)
            return startCell();
        if (type == CMARK_NODE_STRIKETHROUGH) {
            QTextCharFormat format = m_formats.back();
            format.setFontStrikeOut(true);
            m_formats.push_back(format);
            return;
        }
        switch (type) {
        case CMARK_NODE_BLOCK_QUOTE:
            ++m_quoteDepth;
            break;
        case CMARK_NODE_LIST:
            startList(node);
            break;
        case CMARK_NODE_ITEM:
            // The item's first block joins the list; a marker is set only for task items of the
            // tasklist extension.
            m_itemPending = true;
            m_marker.reset();
            if (m_tasklist && cmark_node_get_syntax_extension(node) == m_tasklist)
                m_marker = cmark_gfm_extensions_get_tasklist_item_checked(node)
                               ? QTextBlockFormat::MarkerType::Checked
                               : QTextBlockFormat::MarkerType::Unchecked;
            break;
        case CMARK_NODE_PARAGRAPH:
            startParagraph();
            break;
        case CMARK_NODE_HEADING:
            startHeading(cmark_node_get_heading_level(node));
            break;
        case CMARK_NODE_CODE_BLOCK:
            insertLines(linesOf(literalOf(node)), true);
            break;
        case CMARK_NODE_HTML_BLOCK:
            // Shown as the text it is, never interpreted.
            insertLines(linesOf(literalOf(node)), false);
            break;
        case CMARK_NODE_THEMATIC_BREAK: {
            QTextBlockFormat rule;
            // Draws the rule across the full width under an otherwise empty block.
            rule.setProperty(QTextFormat::BlockTrailingHorizontalRulerWidth,
                             QTextLength(QTextLength::PercentageLength, 100));
            rule.setBottomMargin(kParagraphSpacing);
            startBlock(rule);
            break;
        }
        case CMARK_NODE_TEXT:
        case CMARK_NODE_HTML_INLINE:
            insertText(literalOf(node));
            break;
        case CMARK_NODE_CODE: {
            QTextCharFormat code = m_formats.back();
            // Inline code is written with its own format and pushes nothing, because it gets no
            // exit event.
            code.setFontFamilies({QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
            code.setBackground(codeBackground());
            m_cursor.insertText(literalOf(node), code);
            break;
        }
        case CMARK_NODE_SOFTBREAK:
            // A soft break joins lines with a space; a hard break becomes a line separator inside
            // the same block.
            insertText(QStringLiteral(" "));
            break;
        case CMARK_NODE_LINEBREAK:
            insertText(QString(QChar::LineSeparator));
            break;
        case CMARK_NODE_EMPH: {
            QTextCharFormat format = m_formats.back();
            format.setFontItalic(true);
            m_formats.push_back(format);
            break;
        }
        case CMARK_NODE_STRONG: {
            QTextCharFormat format = m_formats.back();
            format.setFontWeight(QFont::Bold);
            m_formats.push_back(format);
            break;
        }
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE: {
            // An image is never fetched: its description becomes a link to it.
            const QString url = QString::fromUtf8(cmark_node_get_url(node));
            QTextCharFormat format = m_formats.back();
            format.setAnchor(true);
            format.setAnchorHref(url);
            format.setFontUnderline(true);
            format.setForeground(QGuiApplication::palette().color(QPalette::Link));
            m_formats.push_back(format);
            // An image without a description shows its URL as the link text; with a description,
            // that text follows as the image's children.
            if (type == CMARK_NODE_IMAGE && !cmark_node_first_child(node))
                insertText(url);
            break;
        }
        default:
            break;
        }
    }

    void exit(cmark_node* node) {
        const cmark_node_type type = cmark_node_get_type(node);
        if (type == CMARK_NODE_TABLE)
            return finishTable();
        // Rows and strikethrough pushed a format when entered; a table itself pushed none.
        if (type == CMARK_NODE_TABLE_ROW || type == CMARK_NODE_STRIKETHROUGH)
            return popFormat();
        switch (type) {
        case CMARK_NODE_BLOCK_QUOTE:
            --m_quoteDepth;
            break;
        case CMARK_NODE_LIST:
            m_lists.pop_back();
            break;
        case CMARK_NODE_ITEM:
            // An empty item still shows its marker.
            if (m_itemPending)
                startBlock(itemSpacing());
            break;
        case CMARK_NODE_HEADING:
        case CMARK_NODE_EMPH:
        case CMARK_NODE_STRONG:
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE:
            popFormat();
            break;
        default:
            break;
        }
    }

    void popFormat() {
        // The base format is never popped, even if exits outnumber pushes.
        if (m_formats.size() > 1)
            m_formats.pop_back();
    }

    void insertText(const QString& text) { m_cursor.insertText(text, m_formats.back()); }

    QTextBlockFormat itemSpacing() const {
        QTextBlockFormat format;
        // Outside any list the loose spacing applies.
        const bool tight = !m_lists.empty() && m_lists.back().tight;
        format.setBottomMargin(tight ? kTightItemSpacing : kParagraphSpacing);
        return format;
    }

    // Every block goes through here: it carries the quote indent, joins the list when it is the
    // first block of an item, and otherwise lines up with the text of the enclosing item.
    void startBlock(QTextBlockFormat format) {
        // Example: inside two nested quotes the quote level is 2 and the left margin grows by 40.
        if (m_quoteDepth > 0) {
            format.setProperty(QTextFormat::BlockQuoteLevel, m_quoteDepth);
            format.setLeftMargin(format.leftMargin() + kQuoteIndent * m_quoteDepth);
        }
        ListState* list = m_lists.empty() ? nullptr : &m_lists.back();
        const bool startsItem = list && m_itemPending;
        // Later blocks of an item, and all blocks of text-numbered lists, get the list depth as
        // indent so they line up with the items; a first block that joins a Qt list takes its
        // indent from the list format.
        if (list && (!startsItem || list->textNumber))
            format.setIndent(int(m_lists.size()));
        // Only blocks of real Qt lists carry a checkbox marker; text-numbered lists write the box
        // as a character instead.
        if (startsItem && m_marker && !list->textNumber)
            format.setMarker(*m_marker);
        // Filling the empty block avoids a blank line at the top of the document and after each
        // table.
        if (m_reuseBlock) {
            m_cursor.setBlockFormat(format);
            m_cursor.setBlockCharFormat(m_formats.back());
            m_reuseBlock = false;
        } else {
            m_cursor.insertBlock(format, m_formats.back());
        }
        if (!startsItem)
            return;
        m_itemPending = false;
        if (list->textNumber) {
            // Example: a list starting at 5 writes "5. ", then "6. " on the next item; a task item
            // adds a checked or unchecked box after the number.
            QString prefix = QString::number((*list->textNumber)++) + QStringLiteral(". ");
            if (m_marker)
                prefix += *m_marker == QTextBlockFormat::MarkerType::Checked ? QStringLiteral("\u2611 ")
                                                                             : QStringLiteral("\u2610 ");
            insertText(prefix);
        } else if (!list->list) {
            // The first item's block creates the Qt list, and each later item's block is added to
            // it.
            list->list = m_cursor.createList(list->format);
        } else {
            list->list->add(m_cursor.block());
        }
        m_marker.reset();
    }

    void startParagraph() {
        const bool inItem = !m_lists.empty();
        // Paragraphs inside a list take the item spacing, so tight lists stay close; anywhere else
        // they get the full paragraph gap.
        QTextBlockFormat format = inItem ? itemSpacing() : QTextBlockFormat();
        if (!inItem)
            format.setBottomMargin(kParagraphSpacing);
        startBlock(format);
    }

    void startHeading(int level) {
        QTextBlockFormat format;
        format.setHeadingLevel(level);
        // Levels 1 and 2 get more room above. Font size goes up 2 steps for level 1, 1 step for
        // level 2, and stays for deeper levels.
        format.setTopMargin(level <= 2 ? 10 : 6);
        format.setBottomMargin(6);
        QTextCharFormat chars = m_formats.back();
        chars.setFontWeight(QFont::Bold);
        chars.setProperty(QTextFormat::FontSizeAdjustment, level == 1 ? 2 : level == 2 ? 1 : 0);
        // Pushed before the block starts so that the block's character format is bold too; leaving
        // the heading pops it.
        m_formats.push_back(chars);
        startBlock(format);
    }

    void insertLines(const QStringList& lines, bool code) {
        QTextCharFormat chars = m_formats.back();
        if (code)
            chars.setFontFamilies({QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
        // Pushed and popped within this call, because code and HTML blocks have no children and
        // leaving them pops nothing.
        m_formats.push_back(chars);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            QTextBlockFormat format;
            format.setNonBreakableLines(code);
            if (code)
                format.setBackground(codeBackground());
            // Only the last line keeps the paragraph gap, so the lines of a block sit flush.
            format.setBottomMargin(i + 1 == lines.size() ? kParagraphSpacing : 0);
            startBlock(format);
            insertText(lines[i]);
        }
        m_formats.pop_back();
    }

    void startList(cmark_node* node) {
        // Bullets cycle with depth: disc, circle, square, then disc again at depth 3.
        static const QTextListFormat::Style bullets[] = {
            QTextListFormat::ListDisc, QTextListFormat::ListCircle, QTextListFormat::ListSquare};
        ListState state;
        state.tight = cmark_node_get_list_tight(node) != 0;
        const int depth = int(m_lists.size());
        state.format.setIndent(depth + 1);
        if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
            state.format.setStyle(QTextListFormat::ListDecimal);
            // Example: a list starting at 0 or 5 gets that textNumber, and startBlock writes its
            // numbers as text.
            const int start = cmark_node_get_list_start(node);
            if (start != 1)
                state.textNumber = start;
        } else {
            state.format.setStyle(bullets[depth % 3]);
        }
        m_lists.push_back(state);
    }

    void startTable(cmark_node* node) {
        int rows = 0;
        // Rows are counted first so the table is created at its final size; at least one row and
        // one column are always made.
        for (cmark_node* row = cmark_node_first_child(node); row; row = cmark_node_next(row))
            ++rows;
        m_columns = std::max(1, int(cmark_gfm_extensions_get_table_columns(node)));
        const uint8_t* alignments = cmark_gfm_extensions_get_table_alignments(node);
        m_alignments.assign(size_t(m_columns), Qt::AlignLeft);
        // An alignment byte 'c' centres its column and 'r' right-aligns it; any other value leaves
        // it left-aligned.
        for (int i = 0; alignments && i < m_columns; ++i) {
            if (alignments[i] == 'c')
                m_alignments[size_t(i)] = Qt::AlignHCenter;
            else if (alignments[i] == 'r')
                m_alignments[size_t(i)] = Qt::AlignRight;
        }
        QTextTableFormat format;
        format.setBorder(1);
        format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        format.setBorderBrush(QColor(127, 127, 127, 120));
        format.setBorderCollapse(true);
        format.setCellPadding(4);
        format.setCellSpacing(0);
        // The first row is marked as the header row, so Qt repeats it across page breaks.
        format.setHeaderRowCount(1);
        format.setBottomMargin(kParagraphSpacing);
        if (m_quoteDepth > 0)
            format.setLeftMargin(kQuoteIndent * m_quoteDepth);
        m_table = m_cursor.insertTable(std::max(1, rows), m_columns, format);
        m_row = -1;
    }

    void startCell() {
        if (!m_table)
            return;
        // The column is clamped to the last one, so extra cells in a row write into its final
        // cell; a cell met before any row goes to row 0.
        m_column = std::min(m_column + 1, m_columns - 1);
        const QTextTableCell cell = m_table->cellAt(std::max(0, m_row), m_column);
        // The cursor moves to the end of the cell, so text is added after anything already there.
        m_cursor = cell.lastCursorPosition();
        QTextBlockFormat format = m_cursor.blockFormat();
        format.setAlignment(m_alignments[size_t(m_column)]);
        m_cursor.setBlockFormat(format);
    }

    void finishTable() {
        if (!m_table)
            return;
        // The document always keeps a block after a table: the next block goes there.
        m_cursor = m_table->lastCursorPosition();
        // Moves to the block after the table, which the next startBlock fills instead of adding a
        // new one.
        m_cursor.movePosition(QTextCursor::NextBlock);
        m_reuseBlock = true;
        m_table = nullptr;
    }

    QTextCursor m_cursor;
    cmark_syntax_extension* m_tasklist;
    std::vector<QTextCharFormat> m_formats;
    std::vector<ListState> m_lists;
    int m_quoteDepth = 0;
    bool m_itemPending = false;
    std::optional<QTextBlockFormat::MarkerType> m_marker;
    // The document starts with one empty block, and one follows every table: filled, not added to.
    bool m_reuseBlock = true;

    QTextTable* m_table = nullptr;
    int m_row = -1;
    int m_column = -1;
    int m_columns = 1;
    std::vector<Qt::Alignment> m_alignments;
};

} // namespace

MarkdownDocument::MarkdownDocument(QObject* parent)
    : QTextDocument(parent) {
    // Undo is off because render only ever rebuilds the whole document.
    setUndoRedoEnabled(false);
}

void MarkdownDocument::render(const QString& markdown) {
    m_source = markdown;
    // Clearing leaves one empty block, which the builder fills first.
    clear();
    const NodePtr root = parseMarkdown(markdown.toUtf8());
    // A null root from the parser leaves the document empty.
    if (root)
        DocumentBuilder(*this).build(root.get());
}

// Every resource comes back empty, so images and other references are never loaded.
QVariant MarkdownDocument::loadResource(int, const QUrl&) {
    return {};
}

} // namespace quorvel
