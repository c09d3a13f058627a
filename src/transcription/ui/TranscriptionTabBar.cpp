/*
 * Draws the tab row above a note's transcription views. The bar builds one button per segment from
 * allTranscriptionViewSegments, gives each an equal share of the width and forwards a click as
 * tabClicked with that segment. Selection is pushed in through setSelected. Each button then
 * animates its own selectionLook property between 0 and 1, and paintEvent uses that value both to
 * blend the label from the secondary text colour to blue and to fade in the 2-pixel bar beneath
 * it.
 */
#include "transcription/ui/TranscriptionTabBar.h"

#include "base/TextHelpers.h"
#include "base/ui/Appearance.h"

#include <QHBoxLayout>
#include <QPainter>

namespace quorvel {

namespace {
// Every tab starts at 14 pixels; paintEvent may shrink its own copy of this font but never the
// widget's font.
QFont tabFont() {
    QFont font = QApplication::font();
    font.setPixelSize(14);
    font.setWeight(QFont::Medium);
    return font;
}
} // namespace

TranscriptionTabButton::TranscriptionTabButton(TranscriptionViewSegment segment, QWidget* parent)
    : QAbstractButton(parent)
    , m_segment(segment)
    , m_animation(new QPropertyAnimation(this, "selectionLook", this)) {
    m_animation->setDuration(200);
    m_animation->setEasingCurve(QEasingCurve::InOutQuad);
    setFont(tabFont());
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TranscriptionTabButton::setSelectedTab(bool selected) {
    if (m_selected == selected)
        return;
    m_selected = selected;
    // Stopping first keeps a fade that is still running from writing over the new state.
    m_animation->stop();
    // A hidden tab, as during the bar's own construction, jumps straight to its final look.
    if (!isVisible()) {
        setSelectionLook(selected ? 1 : 0);
        return;
    }
    // Starting from the current look lets a reversal mid-fade continue from where it stands, e.g.
    // from 0.4 back down to 0.
    m_animation->setStartValue(m_look);
    m_animation->setEndValue(selected ? 1.0 : 0.0);
    m_animation->start();
}

void TranscriptionTabButton::setSelectionLook(qreal look) {
    m_look = look;
    update();
}

QSize TranscriptionTabButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // The width is the label plus 24 pixels of padding; the height is one text line, 12 pixels
    // above and below it, and 2 for the selection bar.
    return {metrics.horizontalAdvance(text()) + 24, metrics.height() + 2 * 12 + 2};
}

void TranscriptionTabButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor blue(0, 122, 255);
    const QColor secondary = secondaryTextColor(palette());
    // Linear blend per colour channel: at look 0.5 each channel lies halfway between the secondary
    // colour and blue.
    const auto mix = [&](qreal a, qreal b) { return a + (b - a) * m_look; };
    painter.setPen(
        QColor::fromRgbF(mix(secondary.redF(), blue.redF()), mix(secondary.greenF(), blue.greenF()),
                         mix(secondary.blueF(), blue.blueF()), mix(secondary.alphaF(), blue.alphaF())));
    // Both tabs share the panel's width equally; a long label ("KI-Zusammenfassung" in a
    // 300-pixel panel) gets a smaller font before it is elided, never cut at the edge.
    const QRect area = rect().adjusted(4, 0, -4, -2);
    QFont shown = font();
    // Shrinks one pixel at a time and stops at 11, so at most 14, 13, 12, 11; a label still too
    // wide at 11 is elided.
    for (int size = shown.pixelSize();
         size > 11 && QFontMetrics(shown).horizontalAdvance(text()) > area.width();)
        shown.setPixelSize(--size);
    painter.setFont(shown);
    painter.drawText(area, Qt::AlignCenter,
                     QFontMetrics(shown).elidedText(text(), Qt::ElideRight, area.width()));
    QColor bar = blue;
    bar.setAlphaF(float(m_look));
    painter.fillRect(QRect(0, height() - 2, width(), 2), bar);
}

TranscriptionTabBar::TranscriptionTabBar(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("transcriptionTabBar"));
    auto* layout = new QHBoxLayout(this);
    // The 1-pixel bottom margin keeps the grey line that the bar paints visible under the tabs.
    layout->setContentsMargins(0, 0, 0, 1);
    layout->setSpacing(0);
    for (TranscriptionViewSegment segment : allTranscriptionViewSegments()) {
        auto* button = new TranscriptionTabButton(segment, this);
        button->setObjectName(QStringLiteral("tab_") + rawValue(segment));
        layout->addWidget(button, 1);
        m_buttons.append(button);
        connect(button, &QAbstractButton::clicked, this, [this, segment] { emit tabClicked(segment); });
    }
    refresh();
    // Runs while the buttons are still hidden, so the first selected tab shows fully blue without
    // animating.
    setSelected(TranscriptionViewSegment::transcription);
}

void TranscriptionTabBar::setSelected(TranscriptionViewSegment segment) {
    for (TranscriptionTabButton* button : m_buttons)
        button->setSelectedTab(button->segment() == segment);
}

void TranscriptionTabBar::refresh() {
    for (TranscriptionTabButton* button : m_buttons)
        button->setText(localizedText(rawValue(button->segment())));
}

TranscriptionTabButton* TranscriptionTabBar::button(TranscriptionViewSegment segment) const {
    for (TranscriptionTabButton* button : m_buttons) {
        if (button->segment() == segment)
            return button;
    }
    // Null when no button carries this segment.
    return nullptr;
}

void TranscriptionTabBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor line(Qt::gray);
    line.setAlphaF(0.3f);
    painter.fillRect(QRect(0, height() - 1, width(), 1), line);
}

} // namespace quorvel
