#include "notes/RichTextSnapshotter.h"

#include <QAbstractTextDocumentLayout>
#include <QHash>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QUrl>
#include <QVariant>

#include <algorithm>

namespace quorvel {

struct CapturedBlock {
    struct Run {
        qsizetype length = 0;
        QTextCharFormat format;
        // The image's bytes for an image character (resources are not part of the text).
        QVariant resource;
    };
    QString text;
    QTextBlockFormat blockFormat;
    QTextCharFormat charFormat;
    QList<Run> runs;
    // The list the paragraph belongs to: its object index in the captured document, or -1.
    int listIndex = -1;
    QTextListFormat listFormat;
    // Text that inserting would turn into paragraph or frame breaks; such content is copied whole.
    bool needsWholeCopy = false;
};

namespace {

bool breaksWhenInserted(const QString& text) {
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator || c == QChar(0xfdd0) ||
               c == QChar(0xfdd1);
    });
}

} // namespace

RichTextSnapshotter::RichTextSnapshotter(QTextDocument& document, QObject* parent)
    : QObject(parent)
    , m_document(document) {
    // A document reports its changes only once it has a layout.
    m_document.documentLayout();
    connect(&m_document, &QTextDocument::contentsChange, this, &RichTextSnapshotter::onContentsChange);
    // Captured now, while the note loads, so the first commit after it is cheap too.
    m_blocks.reserve(m_document.blockCount());
    for (QTextBlock block = m_document.begin(); block.isValid(); block = block.next())
        m_blocks.append(capture(block));
    m_aligned = true;
}

std::shared_ptr<const CapturedBlock> RichTextSnapshotter::capture(const QTextBlock& block) {
    ++m_capturedCount;
    auto captured = std::make_shared<CapturedBlock>();
    captured->blockFormat = block.blockFormat();
    captured->charFormat = block.charFormat();
    if (const QTextList* list = block.textList()) {
        captured->listIndex = list->objectIndex();
        captured->listFormat = list->format();
    }
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (!fragment.isValid())
            continue;
        CapturedBlock::Run run;
        const QString text = fragment.text();
        run.length = text.size();
        run.format = fragment.charFormat();
        if (run.format.isImageFormat())
            run.resource =
                m_document.resource(QTextDocument::ImageResource, QUrl(run.format.toImageFormat().name()));
        captured->text += text;
        captured->runs.append(std::move(run));
    }
    captured->needsWholeCopy = breaksWhenInserted(captured->text);
    return captured;
}

void RichTextSnapshotter::onContentsChange(int from, int /*charsRemoved*/, int charsAdded) {
    if (!m_aligned)
        return;
    const int count = m_document.blockCount();
    // Every paragraph the changed range touches, and one more on each side: a paragraph's
    // character format lives on the separator before it.
    const QTextBlock first = m_document.findBlock(std::max(0, from - 1));
    const QTextBlock last = m_document.findBlock(from + charsAdded);
    const int begin = std::max(0, (first.isValid() ? first.blockNumber() : 0) - 1);
    const int end = std::min(count - 1, (last.isValid() ? last.blockNumber() : count - 1) + 1);
    // Paragraphs after the range are the same ones as before, only moved.
    const qsizetype oldEnd = end - (count - m_blocks.size());
    if (begin > end || oldEnd < begin - 1 || oldEnd >= m_blocks.size()) {
        m_aligned = false;
        return;
    }
    if (oldEnd == end) {
        // The usual keystroke: no paragraph came or went, so nothing after it needs to move.
        std::fill(m_blocks.begin() + begin, m_blocks.begin() + end + 1, nullptr);
        return;
    }
    m_blocks.remove(begin, oldEnd - begin + 1);
    m_blocks.insert(begin, end - begin + 1, nullptr);
}

RichTextSnapshot RichTextSnapshotter::snapshot() {
    RichTextSnapshot result;
    result.m_defaultFont = m_document.defaultFont();
    result.m_documentMargin = m_document.documentMargin();
    result.m_indentWidth = m_document.indentWidth();
    result.m_defaultTextOption = m_document.defaultTextOption();
    if (m_storedTextDirection)
        result.m_defaultTextOption.setTextDirection(*m_storedTextDirection);
    const auto wholeCopy = [&] {
        RichText copy = RichText::snapshotOf(m_document);
        if (m_storedTextDirection) {
            auto document = copy.cloneDocument();
            QTextOption option = document->defaultTextOption();
            option.setTextDirection(*m_storedTextDirection);
            document->setDefaultTextOption(option);
            copy = RichText(std::move(document));
        }
        result.m_whole = copy;
        return result;
    };
    if (!m_document.rootFrame()->childFrames().isEmpty())
        return wholeCopy();
    if (!m_aligned || m_blocks.size() != m_document.blockCount()) {
        m_blocks.fill(nullptr, m_document.blockCount());
        m_aligned = true;
    }
    bool needsWholeCopy = false;
    for (qsizetype i = 0; i < m_blocks.size(); ++i) {
        if (!m_blocks.at(i))
            m_blocks[i] = capture(m_document.findBlockByNumber(int(i)));
        needsWholeCopy = needsWholeCopy || m_blocks.at(i)->needsWholeCopy;
    }
    if (needsWholeCopy)
        return wholeCopy();
    result.m_blocks = m_blocks;
    return result;
}

RichText RichTextSnapshot::toRichText() const {
    if (m_whole)
        return *m_whole;
    auto document = std::make_unique<QTextDocument>();
    document->setUndoRedoEnabled(false);
    document->setDefaultFont(m_defaultFont);
    document->setDocumentMargin(m_documentMargin);
    document->setIndentWidth(m_indentWidth);
    document->setDefaultTextOption(m_defaultTextOption);
    QTextCursor cursor(document.get());
    QHash<int, QTextList*> lists;
    for (qsizetype i = 0; i < m_blocks.size(); ++i) {
        const CapturedBlock& block = *m_blocks.at(i);
        // The list is made anew below; the captured index means nothing in this document.
        QTextBlockFormat blockFormat = block.blockFormat;
        blockFormat.clearProperty(QTextFormat::ObjectIndex);
        if (i == 0) {
            cursor.setBlockFormat(blockFormat);
            cursor.setBlockCharFormat(block.charFormat);
        } else {
            cursor.insertBlock(blockFormat, block.charFormat);
        }
        if (block.listIndex >= 0) {
            if (QTextList* list = lists.value(block.listIndex))
                list->add(cursor.block());
            else
                lists.insert(block.listIndex, cursor.createList(block.listFormat));
        }
        qsizetype offset = 0;
        for (const CapturedBlock::Run& run : block.runs) {
            if (run.resource.isValid())
                document->addResource(QTextDocument::ImageResource, QUrl(run.format.toImageFormat().name()),
                                      run.resource);
            cursor.insertText(block.text.mid(offset, run.length), run.format);
            offset += run.length;
        }
    }
    document->setUndoRedoEnabled(true);
    return RichText(std::move(document));
}

} // namespace quorvel
