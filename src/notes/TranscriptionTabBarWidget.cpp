/*
 * Draws the tab strip above the transcription view: one button per view segment, each a centred
 * text label with a blue underline while selected, over a faint hairline along the bar's bottom. A
 * click only emits tabClicked; the shown selection changes only when setSelected is called.
 * refresh sets each label by localising the segment's raw value, which also names the button's
 * object.
 */
#include "notes/TranscriptionTabBarWidget.h"

#include "app/AppearanceWidget.h"
#include "app/TextHelpers.h"

#include <QHBoxLayout>
#include <QPainter>

namespace quorvel {

namespace {
QFont tabFont() {
    QFont font = QApplication::font();
    font.setPixelSize(14);
    font.setWeight(QFont::Medium);
    return font;
}
} // namespace

TranscriptionTabButtonWidget::TranscriptionTabButtonWidget(TranscriptionViewSegment segment, QWidget* parent)
    : QAbstractButton(parent)
    , m_segment(segment) {
    setFont(tabFont());
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TranscriptionTabButtonWidget::setSelectedTab(bool selected) {
    // Repaints only when the state actually changes.
    if (m_selected == selected)
        return;
    m_selected = selected;
    update();
}

QSize TranscriptionTabButtonWidget::sizeHint() const {
    const QFontMetrics metrics(font());
    // Adds 12 px on each side of the text horizontally, 12 px above and below it, and 2 px more
    // for the underline.
    return {metrics.horizontalAdvance(text()) + 24, metrics.height() + 2 * 12 + 2};
}

void TranscriptionTabButtonWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor blue(0, 122, 255);
    painter.setPen(m_selected ? blue : secondaryTextColor(palette()));
    painter.setFont(font());
    // The text is centred in the area above the 2 px underline strip, so selecting a tab does not
    // move its label.
    painter.drawText(rect().adjusted(0, 0, 0, -2), Qt::AlignCenter, text());
    if (m_selected)
        painter.fillRect(QRect(0, height() - 2, width(), 2), blue);
}

TranscriptionTabBarWidget::TranscriptionTabBarWidget(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("transcriptionTabBar"));
    auto* layout = new QHBoxLayout(this);
    // The 1 px bottom margin keeps the buttons off the hairline that paintEvent draws in the last
    // row.
    layout->setContentsMargins(0, 0, 0, 1);
    layout->setSpacing(0);
    for (TranscriptionViewSegment segment : allTranscriptionViewSegments()) {
        auto* button = new TranscriptionTabButtonWidget(segment, this);
        button->setObjectName(QStringLiteral("tab_") + rawValue(segment));
        // Stretch 1 on every button gives all tabs equal widths.
        layout->addWidget(button, 1);
        m_buttons.append(button);
        // Only announces the click; whoever owns the bar decides whether to call setSelected.
        connect(button, &QAbstractButton::clicked, this, [this, segment] { emit tabClicked(segment); });
    }
    refresh();
    // Starts with the transcription segment selected.
    setSelected(TranscriptionViewSegment::transcription);
}

void TranscriptionTabBarWidget::setSelected(TranscriptionViewSegment segment) {
    for (TranscriptionTabButtonWidget* button : m_buttons)
        button->setSelectedTab(button->segment() == segment);
}

void TranscriptionTabBarWidget::refresh() {
    for (TranscriptionTabButtonWidget* button : m_buttons)
        button->setText(localizedText(rawValue(button->segment())));
}

TranscriptionTabButtonWidget* TranscriptionTabBarWidget::button(TranscriptionViewSegment segment) const {
    for (TranscriptionTabButtonWidget* button : m_buttons) {
        if (button->segment() == segment)
            return button;
    }
    // nullptr for a segment that has no button.
    return nullptr;
}

void TranscriptionTabBarWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor line(Qt::gray);
    // A 30%-opaque grey keeps the bottom hairline faint.
    line.setAlphaF(0.3f);
    painter.fillRect(QRect(0, height() - 1, width(), 1), line);
}

} // namespace quorvel
