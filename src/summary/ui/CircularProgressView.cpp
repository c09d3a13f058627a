/*
 * Draws a fixed-size spinner: a timer advances an angle while the widget is shown, and each paint
 * draws a faint full ring plus a 100-degree arc that starts at that angle.
 */
#include "summary/ui/CircularProgressView.h"

#include "base/ui/Appearance.h"

#include <QPainter>

namespace quorvel {

CircularProgressView::CircularProgressView(int diameter, QWidget* parent)
    : QWidget(parent)
    , m_diameter(diameter) {
    setFixedSize(diameter, diameter);
    // Advancing 30 degrees every 50 ms makes a full turn in 12 ticks, which is 600 ms.
    m_timer.setInterval(50);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

void CircularProgressView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The stroke is an eighth of the diameter, but at least 2. For 16 this gives 2.
    const qreal pen = std::max(2.0, m_diameter / 8.0);
    // The ring is inset by half the pen width, so the stroke stays inside the widget.
    const QRectF ring = QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
    QColor track = secondaryTextColor(palette());
    track.setAlphaF(0.2f);
    painter.setPen(QPen(track, pen));
    painter.drawEllipse(ring);
    painter.setPen(QPen(secondaryTextColor(palette()), pen, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, counter-clockwise.
    painter.drawArc(ring, -m_angle * 16, 100 * 16);
}

void CircularProgressView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The timer runs only while the widget is visible, so a hidden page does not keep repainting.
    m_timer.start();
}

void CircularProgressView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_timer.stop();
}

} // namespace quorvel
