/*
 * Lays out a note's paragraphs one at a time and keeps each paragraph's height in a table, so an
 * edit re-lays only the paragraphs it touched and shifts later tops by recomputing sums.
 * `m_heights` and `m_laidOut` hold one entry per block, and `m_tops` is a prefix sum over the
 * heights, filled lazily up to `m_validTops`. `m_prefix` marks the leading run of laid-out
 * paragraphs. Unlaid paragraphs carry an estimated height until `timerEvent`, `draw`, `hitTest` or
 * `blockBoundingRect` lays them out. `restart` rebuilds everything when the document changes as a
 * whole; `documentChanged` splices the tables for local edits.
 */
#include "notes/ParagraphLayout.h"

#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextList>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>

namespace quorvel {
namespace {

// Qt's layout keeps positions in 1/64 pixel; so does this one, to place paragraphs exactly alike.
double fixed(double value) {
    // Example: 10.3 becomes 659.2 sixty-fourths, rounds to 659, and returns 10.296875.
    return std::round(value * 64) / 64;
}

// Left and right swap in a right-to-left paragraph unless the alignment says they are absolute.
Qt::Alignment visualAlignment(Qt::LayoutDirection direction, Qt::Alignment alignment) {
    // With no horizontal flag, the paragraph counts as left aligned before any swap.
    if (!(alignment & Qt::AlignHorizontal_Mask))
        alignment |= Qt::AlignLeft;
    // Example: AlignLeft in a right-to-left paragraph becomes AlignRight|AlignAbsolute. The
    // absolute flag stops QTextLayout from swapping it a second time.
    if (!(alignment & Qt::AlignAbsolute) && (alignment & (Qt::AlignLeft | Qt::AlignRight))) {
        if (direction == Qt::RightToLeft)
            alignment ^= (Qt::AlignLeft | Qt::AlignRight);
        alignment |= Qt::AlignAbsolute;
    }
    return alignment;
}

// Stands in for the width when no page width is set, and for the extent of an unclipped paint or
// repaint.
constexpr double kUnbounded = 1e9;
// Changes touching more paragraphs than this (a long paste) are laid out by the timer.
constexpr int kParagraphsLaidOutAtOnce = 400;
// Main-thread time one step of the timer may take.
constexpr qint64 kStepNs = 4'000'000;

} // namespace

ParagraphLayout::ParagraphLayout(QTextDocument* document)
    : QAbstractTextDocumentLayout(document) {}

// Rejects list paragraphs and any paragraph spacing, line height, background, rule or page break
// that `layOut` does not apply.
bool ParagraphLayout::supports(const QTextBlock& block) {
    if (block.textList())
        return false;
    const QTextBlockFormat format = block.blockFormat();
    return format.topMargin() == 0 && format.bottomMargin() == 0 &&
           format.lineHeightType() == QTextBlockFormat::SingleHeight &&
           format.background().style() == Qt::NoBrush &&
           !format.hasProperty(QTextFormat::BlockTrailingHorizontalRulerWidth) &&
           format.pageBreakPolicy() == QTextFormat::PageBreak_Auto;
}

// Rejects nested frames, a decorated root frame, a page height (which would paginate), and the
// separator-spacing option, then checks each paragraph.
bool ParagraphLayout::supports(const QTextDocument& document) {
    const QTextFrame* root = document.rootFrame();
    const QTextFrameFormat frame = root->frameFormat();
    if (!root->childFrames().isEmpty() || frame.border() != 0 || frame.padding() != 0 ||
        frame.background().style() != Qt::NoBrush || document.pageSize().height() > 0 ||
        (document.defaultTextOption().flags() & QTextOption::AddSpaceForLineAndParagraphSeparators))
        return false;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        if (!supports(block))
            return false;
    return true;
}

// Page width minus the margin on both sides, each rounded to 1/64 pixel; a page width of zero or
// less means lines are not bounded.
double ParagraphLayout::contentWidth() const {
    return m_pageWidth > 0 ? fixed(m_pageWidth) - 2 * fixed(m_margin) : kUnbounded;
}

// Guesses how many lines the paragraph wraps into. Example: width 600 and average character width
// 6 give 100 characters a line, so a paragraph of length 250 takes ceil(2.5) = 3 lines of
// `m_lineHeight`. Hidden paragraphs take no height.
double ParagraphLayout::estimatedHeight(const QTextBlock& block) const {
    if (!block.isVisible())
        return 0;
    const double perLine = std::max(1.0, contentWidth() / std::max(1.0, m_averageCharWidth));
    return m_lineHeight * std::max(1.0, std::ceil(block.length() / perLine));
}

// Drops every laid-out paragraph, fills the tables with estimates and starts a zero-interval
// timer, so the layout proceeds in steps on the event loop.
void ParagraphLayout::restart() {
    const QTextDocument* doc = document();
    m_margin = doc->documentMargin();
    m_pageWidth = doc->pageSize().width();
    const QFontMetricsF metrics(doc->defaultFont());
    m_lineHeight = std::ceil(metrics.ascent() + metrics.descent() + metrics.leading());
    m_averageCharWidth = metrics.averageCharWidth();
    const size_t count = size_t(doc->blockCount());
    m_heights.assign(count, 0);
    m_laidOut.assign(count, 0);
    size_t i = 0;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next(), ++i) {
        // Lines of the old width would mislead cursor movement until the paragraph is laid out.
        block.clearLayout();
        m_heights[i] = estimatedHeight(block);
    }
    m_tops.assign(count + 1, 0);
    // The first paragraph starts below the top document margin; later tops are filled from heights
    // on demand by `topOf`.
    m_tops[0] = fixed(m_margin);
    m_validTops = 1;
    m_prefix = 0;
    m_laidOutCount = 0;
    m_stepTimer.start(0, this);
    // `unsupportedContent` is emitted at most once per layout object.
    if (!m_reportedUnsupported && !supports(*doc)) {
        m_reportedUnsupported = true;
        emit unsupportedContent();
    }
}

// A paragraph's top depends only on the heights before it, so tops up to and including `index`
// stay valid.
void ParagraphLayout::invalidateTopsFrom(int index) const {
    m_validTops = std::min(m_validTops, size_t(index) + 1);
}

// Extends the prefix sum only as far as asked. `index` is clamped to the paragraph count, so
// `topOf(count)` is the bottom of the last paragraph.
double ParagraphLayout::topOf(int index) const {
    const size_t target = std::min(size_t(index), m_heights.size());
    for (; m_validTops <= target; ++m_validTops)
        m_tops[m_validTops] = m_tops[m_validTops - 1] + m_heights[m_validTops - 1];
    return m_tops[target];
}

int ParagraphLayout::indexAt(double y) const {
    const int count = int(m_heights.size());
    if (count == 0)
        return -1;
    // Makes every top current before the binary search.
    topOf(count);
    // A point on the boundary belongs to the paragraph above, as in Qt's hit test.
    const auto it = std::lower_bound(m_tops.begin(), m_tops.begin() + count, y);
    // `lower_bound` finds the first top at or below `y`, and the paragraph before it holds `y`.
    // Example: tops 4, 21, 38 and y = 21 give paragraph 0. Points above the first top or below the
    // last map to the first or last paragraph.
    return std::clamp(int(it - m_tops.begin()) - 1, 0, count - 1);
}

void ParagraphLayout::layOut(const QTextBlock& block, int index) const {
    ++m_laidOutCount;
    QTextLayout* layout = block.layout();
    double height = 0;
    if (!block.isVisible()) {
        layout->clearLayout();
    } else {
        const QTextBlockFormat format = block.blockFormat();
        const Qt::LayoutDirection direction = block.textDirection();
        QTextOption option = document()->defaultTextOption();
        option.setTextDirection(direction);
        option.setTabs(format.tabPositions());
        Qt::Alignment alignment = option.alignment();
        if (format.hasProperty(QTextFormat::BlockAlignment))
            alignment = format.alignment();
        option.setAlignment(visualAlignment(direction, alignment));
        // No wrapping for non-breakable paragraphs, or when the page width is negative.
        if (format.nonBreakableLines() || m_pageWidth < 0)
            option.setWrapMode(QTextOption::ManualWrap);
        layout->setTextOption(option);
        const bool wrapsAnywhere = option.wrapMode() == QTextOption::WrapAtWordBoundaryOrAnywhere;

        // The indent goes on the side the text starts from: left for left-to-right paragraphs,
        // right for right-to-left ones.
        const double indent = fixed(format.indent() * document()->indentWidth());
        const double leftMargin = fixed(format.leftMargin()) + (direction == Qt::RightToLeft ? 0 : indent);
        const double rightMargin = fixed(format.rightMargin()) + (direction == Qt::RightToLeft ? indent : 0);
        const double textIndent = fixed(format.textIndent());
        const double width = contentWidth();

        layout->setPosition(QPointF(fixed(m_margin), 0));
        layout->beginLayout();
        double y = 0;
        double bottom = 0;
        bool firstLine = true;
        for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
            line.setLeadingIncluded(true);
            double left = leftMargin;
            double right = width - rightMargin;
            // The text indent shortens only the first line, on its starting side.
            if (firstLine) {
                if (direction == Qt::LeftToRight)
                    left += textIndent;
                else
                    right -= textIndent;
                firstLine = false;
            }
            line.setLineWidth(right - left);
            // `setLineWidth` has already filled the line. A natural width still above the room
            // means a single word is too long, so the line is filled again under a different wrap
            // mode.
            if (fixed(line.naturalTextWidth()) > right - left) {
                // A word wider than the line: break it anywhere, or let the line run over.
                if (wrapsAnywhere) {
                    option.setWrapMode(QTextOption::WrapAnywhere);
                    layout->setTextOption(option);
                }
                line.setLineWidth(right - left);
                if (fixed(line.naturalTextWidth()) > right - left)
                    line.setLineWidth(std::max(line.naturalTextWidth(), right - left));
                if (wrapsAnywhere) {
                    // Restores word-boundary wrapping so the following lines break at words again.
                    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
                    layout->setTextOption(option);
                }
            }
            line.setPosition(QPointF(left, y));
            bottom = y + fixed(line.height());
            // Lines advance by whole pixels, while the last line's own rounded height may reach
            // further. The paragraph height takes the larger of the two.
            y += std::ceil(line.ascent() + line.descent() + line.leading());
        }
        layout->endLayout();
        height = std::max(y, bottom);
    }
    m_laidOut[size_t(index)] = 1;
    // Tops are recomputed only when the laid-out height differs from the stored estimate or
    // earlier height.
    if (m_heights[size_t(index)] != height) {
        m_heights[size_t(index)] = height;
        invalidateTopsFrom(index);
    }
}

// Advances `m_prefix` while laying out, so repeated calls do not revisit the leading run.
void ParagraphLayout::layOutThrough(int index) const {
    const int last = std::min(index, int(m_heights.size()) - 1);
    if (m_prefix > last)
        return;
    QTextBlock block = document()->findBlockByNumber(m_prefix);
    for (; m_prefix <= last && block.isValid(); ++m_prefix, block = block.next())
        if (!m_laidOut[size_t(m_prefix)])
            layOut(block, m_prefix);
}

void ParagraphLayout::layOutDownTo(double y) const {
    const int count = int(m_heights.size());
    if (m_prefix >= count)
        return;
    QTextBlock block = document()->findBlockByNumber(m_prefix);
    // The top of `m_prefix` depends only on paragraphs already laid out, so the stop test compares
    // exact positions, not estimates.
    for (; m_prefix < count && block.isValid() && topOf(m_prefix) <= y; ++m_prefix, block = block.next())
        if (!m_laidOut[size_t(m_prefix)])
            layOut(block, m_prefix);
}

void ParagraphLayout::finishLayout() const {
    layOutThrough(int(m_heights.size()) - 1);
    reportSizeIfChanged();
}

// Only a change of height is reported, because the width comes straight from the page width.
void ParagraphLayout::reportSizeIfChanged() const {
    const QSizeF size = documentSize();
    if (size.height() == m_reportedHeight)
        return;
    m_reportedHeight = size.height();
    // `emit` needs a non-const object, while this is reached from const methods such as `hitTest`.
    emit const_cast<ParagraphLayout*>(this)->documentSizeChanged(size);
}

void ParagraphLayout::timerEvent(QTimerEvent* event) {
    if (event->timerId() != m_stepTimer.timerId()) {
        QAbstractTextDocumentLayout::timerEvent(event);
        return;
    }
    QElapsedTimer elapsed;
    elapsed.start();
    const int count = int(m_heights.size());
    QTextBlock block = document()->findBlockByNumber(m_prefix);
    for (; m_prefix < count && block.isValid(); ++m_prefix, block = block.next()) {
        if (!m_laidOut[size_t(m_prefix)])
            layOut(block, m_prefix);
        // The clock is read every 16 paragraphs. When a step has used over 4 ms, `m_prefix` is
        // advanced by hand, since `break` skips the loop's own increment.
        if (m_prefix % 16 == 0 && elapsed.nsecsElapsed() > kStepNs) {
            ++m_prefix;
            break;
        }
    }
    if (m_prefix >= count)
        m_stepTimer.stop();
    reportSizeIfChanged();
}

void ParagraphLayout::checkSupported(const QTextBlock& first, const QTextBlock& last) {
    if (m_reportedUnsupported)
        return;
    // Content added inside a nested frame makes the document unsupported even if its paragraphs
    // pass.
    bool supported = document()->rootFrame()->childFrames().isEmpty();
    for (QTextBlock block = first; supported && block.isValid(); block = block.next()) {
        supported = supports(block);
        if (block == last)
            break;
    }
    if (!supported) {
        m_reportedUnsupported = true;
        emit unsupportedContent();
    }
}

void ParagraphLayout::documentChanged(int from, int charsRemoved, int charsAdded) {
    const QTextDocument* doc = document();
    // A document without a page size has nothing to lay out against yet.
    if (doc->pageSize().isNull())
        return;
    const int count = doc->blockCount();
    // Replacing the whole text, a first change, or a new margin or width invalidates every height,
    // so the layout restarts.
    const bool whole = (charsRemoved == 0 && charsAdded == doc->characterCount()) || m_heights.empty() ||
                       m_margin != doc->documentMargin() || m_pageWidth != doc->pageSize().width();
    const QTextBlock first = doc->findBlock(from);
    QTextBlock last = doc->findBlock(from + charsAdded);
    if (!last.isValid())
        last = doc->lastBlock();
    const int b0 = first.isValid() ? first.blockNumber() : -1;
    const int b1 = last.blockNumber();
    const int delta = count - int(m_heights.size());
    // The last touched paragraph's number before the edit. Example: 10 paragraphs, and a paste
    // into paragraph 3 adding two paragraph breaks, gives count 12, b0 = 3, b1 = 5, delta = 2,
    // oldB1 = 3. Old entries 3..3 are replaced by new entries 3..5.
    const int oldB1 = b1 - delta;
    // Ranges that do not fit the old tables fall back to a full restart instead of a splice.
    if (whole || b0 < 0 || b1 < b0 || oldB1 < b0 - 1 || oldB1 >= int(m_heights.size())) {
        restart();
        reportSizeIfChanged();
        emit update();
        return;
    }
    checkSupported(first, last);

    double oldHeight = 0;
    for (int i = b0; i <= oldB1; ++i)
        oldHeight += m_heights[size_t(i)];
    m_heights.erase(m_heights.begin() + b0, m_heights.begin() + oldB1 + 1);
    m_heights.insert(m_heights.begin() + b0, size_t(b1 - b0 + 1), 0.0);
    m_laidOut.erase(m_laidOut.begin() + b0, m_laidOut.begin() + oldB1 + 1);
    m_laidOut.insert(m_laidOut.begin() + b0, size_t(b1 - b0 + 1), 0);
    m_tops.resize(size_t(count) + 1);
    invalidateTopsFrom(b0);
    // Paragraphs from b0 on are no longer known to be laid out, so the laid-out run ends at b0 at
    // most.
    m_prefix = std::min(m_prefix, b0);

    // Up to 400 touched paragraphs are laid out at once; a larger paste gets estimates and is left
    // to the timer.
    const bool now = b1 - b0 < kParagraphsLaidOutAtOnce;
    double newHeight = 0;
    int i = b0;
    for (QTextBlock block = first; block.isValid() && i <= b1; block = block.next(), ++i) {
        if (now) {
            layOut(block, i);
        } else {
            block.clearLayout();
            m_heights[size_t(i)] = estimatedHeight(block);
        }
        newHeight += m_heights[size_t(i)];
    }
    // Paragraphs just laid out may extend the leading run; the timer restarts only if any remain.
    while (m_prefix < count && m_laidOut[size_t(m_prefix)])
        ++m_prefix;
    if (m_prefix < count && !m_stepTimer.isActive())
        m_stepTimer.start(0, this);

    const double top = topOf(b0);
    // If heights or the paragraph count changed, everything below the edit moves and is repainted;
    // otherwise only the edited band is.
    if (newHeight != oldHeight || delta != 0)
        emit update(QRectF(0, top, kUnbounded, kUnbounded));
    else
        emit update(QRectF(0, top, kUnbounded, newHeight));
    reportSizeIfChanged();
}

void ParagraphLayout::resizeInlineObject(QTextInlineObject item, int position, const QTextFormat& format) {
    const QTextCharFormat charFormat = format.toCharFormat();
    // An object type with no registered handler keeps its default metrics.
    QTextObjectInterface* handler = handlerForObject(charFormat.objectType());
    if (!handler)
        return;
    const QSizeF size = handler->intrinsicSize(document(), position, format);
    item.setWidth(size.width());
    if (charFormat.verticalAlignment() == QTextCharFormat::AlignMiddle) {
        const double halfX = QFontMetricsF(charFormat.font()).xHeight() / 2;
        // Centres the object on half the x-height. Example: height 20 and x-height 8 give ascent
        // 12 and descent 8. Otherwise the object sits on the baseline.
        item.setAscent((size.height() + halfX) / 2);
        item.setDescent((size.height() - halfX) / 2);
    } else {
        item.setDescent(0);
        item.setAscent(size.height());
    }
}

void ParagraphLayout::draw(QPainter* painter, const PaintContext& context) {
    // Tables out of step with the paragraph count (before `documentChanged` runs) mean nothing is
    // drawn.
    if (m_heights.size() != size_t(document()->blockCount()))
        return;
    const QRectF clip = context.clip.isValid() ? context.clip : QRectF(0, 0, kUnbounded, kUnbounded);
    if (context.clip.isValid())
        layOutDownTo(clip.bottom());
    else
        finishLayout();
    int index = indexAt(clip.top());
    if (index < 0)
        return;
    const QPen oldPen = painter->pen();
    for (QTextBlock block = document()->findBlockByNumber(index); block.isValid();
         block = block.next(), ++index) {
        if (!m_laidOut[size_t(index)])
            layOut(block, index);
        const double top = topOf(index);
        if (top > clip.bottom())
            break;
        if (!block.isVisible())
            continue;
        QTextLayout* layout = block.layout();
        const int position = block.position();
        const int length = block.length();
        QList<QTextLayout::FormatRange> selections;
        for (const Selection& range : context.selections) {
            const int start = range.cursor.selectionStart() - position;
            const int end = range.cursor.selectionEnd() - position;
            // Selection ends are converted to offsets inside this paragraph and kept only when
            // they overlap it.
            if (start < end && end > 0 && start < length) {
                selections.append({start, end - start, range.format});
            } else if (!range.cursor.hasSelection() &&
                       range.format.hasProperty(QTextFormat::FullWidthSelection) &&
                       block.contains(range.cursor.position())) {
                // A whole line marked by a position in it.
                const QTextLine line = layout->lineForTextPosition(range.cursor.position() - position);
                int lineLength = line.textLength();
                // When the line ends at the paragraph separator, the highlight also covers the
                // separator.
                if (line.textStart() + lineLength == length - 1)
                    ++lineLength;
                selections.append({line.textStart(), lineLength, range.format});
            }
        }
        painter->setPen(context.palette.color(QPalette::Text));
        const QPointF offset(0, top);
        layout->draw(painter, offset, selections, clip);
        // A cursor position below -1 encodes a place inside the preedit text: -3 means one
        // character in, at `preeditAreaPosition() + 1`.
        const bool preeditCursor = context.cursorPosition < -1 && !layout->preeditAreaText().isEmpty();
        if ((context.cursorPosition >= position && context.cursorPosition < position + length) ||
            preeditCursor) {
            const int cursor = preeditCursor ? layout->preeditAreaPosition() - (context.cursorPosition + 2)
                                             : context.cursorPosition - position;
            layout->drawCursor(painter, offset, cursor, m_cursorWidth);
        }
    }
    // The pen is set per paragraph to the palette's text colour, and the caller's pen is put back
    // afterwards.
    painter->setPen(oldPen);
}

int ParagraphLayout::hitTest(const QPointF& point, Qt::HitTestAccuracy accuracy) const {
    // Tables out of step with the document report no hit.
    if (m_heights.size() != size_t(document()->blockCount()))
        return -1;
    // Lays out down to the point so `indexAt` finds the paragraph from exact tops.
    layOutDownTo(point.y());
    const int index = indexAt(point.y());
    if (index < 0)
        return -1;
    const QTextBlock block = document()->findBlockByNumber(index);
    if (!m_laidOut[size_t(index)])
        layOut(block, index);
    const QTextLayout* layout = block.layout();
    const double top = topOf(index);
    const QPointF local = point - QPointF(layout->position().x(), top);
    const int lastPosition = document()->characterCount() - 1;
    int position = block.position();
    bool exact = false;
    if (local.y() < 0) {
        // Above the text.
    } else if (local.y() > layout->boundingRect().bottom()) {
        // Below the paragraph's lines, the hit lands past its separator, at the start of the next
        // paragraph.
        position += block.length();
    } else {
        int offset = 0;
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            const QRectF rect = line.naturalTextRect();
            // Lines below the point pull the offset toward the paragraph start; lines above push
            // it to their end. Only the line spanning `y` maps `x` to a cursor.
            if (rect.top() > local.y()) {
                offset = std::min(offset, line.textStart());
            } else if (rect.bottom() <= local.y()) {
                offset = std::max(offset, line.textStart() + line.textLength());
            } else {
                exact = rect.left() <= local.x() && rect.right() >= local.x();
                offset =
                    line.xToCursor(local.x(), accuracy == Qt::ExactHit ? QTextLine::CursorOnCharacter
                                                                       : QTextLine::CursorBetweenCharacters);
                break;
            }
        }
        position += offset;
    }
    // An exact hit needs the point inside the text of the line it falls on.
    if (accuracy == Qt::ExactHit && !exact)
        return -1;
    // The result never passes the last valid cursor position, which comes before the document's
    // final separator.
    return std::clamp(position, 0, lastPosition);
}

QSizeF ParagraphLayout::documentSize() const {
    if (m_heights.empty())
        return {};
    // The bottom of the last paragraph (exact or estimated) plus the bottom margin.
    const double height = topOf(int(m_heights.size())) + fixed(m_margin);
    return {m_pageWidth > 0 ? m_pageWidth : 0, height};
}

QRectF ParagraphLayout::frameBoundingRect(QTextFrame* frame) const {
    // Only the root frame is laid out here; any other frame gets an empty rectangle.
    if (frame != document()->rootFrame())
        return {};
    return {QPointF(0, 0), documentSize()};
}

QRectF ParagraphLayout::blockBoundingRect(const QTextBlock& block) const {
    if (!block.isValid() || !block.isVisible() || m_heights.size() != size_t(document()->blockCount()))
        return {};
    const int index = block.blockNumber();
    // Lays out all earlier paragraphs so the returned top is exact, not estimated.
    layOutThrough(index);
    if (!m_laidOut[size_t(index)])
        layOut(block, index);
    QRectF rect = block.layout()->boundingRect();
    rect.moveTopLeft(QPointF(fixed(m_margin), topOf(index)));
    return rect;
}

} // namespace quorvel
