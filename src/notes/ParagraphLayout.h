#pragma once

#include <QAbstractTextDocumentLayout>
#include <QBasicTimer>
#include <QTextBlock>

#include <vector>

namespace quorvel {

// Lays out a note made of plain paragraphs (any character formatting, images, alignment, indents,
// either direction) so that an edit costs the paragraphs it touched: the paragraph tops are a
// table of numbers moved in one pass, where Qt's own layout visits every later paragraph's layout
// after each keystroke. Places paragraphs exactly as Qt's layout does. A document with structure it
// does not draw (lists, tables, frames, paragraph spacing or backgrounds, rules, page breaks, line
// heights) is left to Qt's layout: supports() says which, and an edit that brings such content
// emits unsupportedContent(), after which the owner hands the document back to Qt's layout.
// Like Qt's, it lays a long document out in short steps on a timer, and first wherever it is shown.
class ParagraphLayout : public QAbstractTextDocumentLayout {
    Q_OBJECT
    Q_PROPERTY(int cursorWidth READ cursorWidth WRITE setCursorWidth)

public:
    explicit ParagraphLayout(QTextDocument* document);

    static bool supports(const QTextDocument& document);
    static bool supports(const QTextBlock& block);

    void draw(QPainter* painter, const PaintContext& context) override;
    int hitTest(const QPointF& point, Qt::HitTestAccuracy accuracy) const override;
    int pageCount() const override { return 1; }
    // The height of what is laid out plus an estimate for the rest, as Qt's layout reports it
    // while it is still at work.
    QSizeF documentSize() const override;
    QRectF frameBoundingRect(QTextFrame* frame) const override;
    QRectF blockBoundingRect(const QTextBlock& block) const override;

    int cursorWidth() const { return m_cursorWidth; }
    void setCursorWidth(int width) { m_cursorWidth = width; }
    // Lays out whatever is still waiting for the timer.
    void finishLayout() const;
    // Paragraphs laid out since the document was set or last changed as a whole, for tests.
    qint64 laidOutCount() const { return m_laidOutCount; }

signals:
    void unsupportedContent();

protected:
    void documentChanged(int from, int charsRemoved, int charsAdded) override;
    void resizeInlineObject(QTextInlineObject item, int position, const QTextFormat& format) override;
    void timerEvent(QTimerEvent* event) override;

private:
    void restart();
    void layOut(const QTextBlock& block, int index) const;
    double estimatedHeight(const QTextBlock& block) const;
    void invalidateTopsFrom(int index) const;
    double topOf(int index) const;
    // Lays out every paragraph before `index`, or until the laid-out part reaches below `y`.
    void layOutThrough(int index) const;
    void layOutDownTo(double y) const;
    int indexAt(double y) const;
    double contentWidth() const;
    void reportSizeIfChanged() const;
    void checkSupported(const QTextBlock& first, const QTextBlock& last);

    double m_margin = 0;
    double m_pageWidth = 0;
    double m_lineHeight = 0;
    double m_averageCharWidth = 0;
    mutable std::vector<double> m_heights;
    mutable std::vector<char> m_laidOut;
    // m_tops[i] is paragraph i's top; entries before m_validTops are up to date.
    mutable std::vector<double> m_tops;
    mutable size_t m_validTops = 1;
    // Every paragraph before this one is laid out.
    mutable int m_prefix = 0;
    mutable double m_reportedHeight = -1;
    mutable qint64 m_laidOutCount = 0;
    int m_cursorWidth = 1;
    bool m_reportedUnsupported = false;
    QBasicTimer m_stepTimer;
};

} // namespace quorvel
