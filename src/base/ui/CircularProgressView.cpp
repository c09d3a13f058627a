/*
 * Draws a spinning arc whose 50 ms timer runs only while the widget is shown, and places such a
 * view inside a QPushButton. ButtonSpinner makes the view a child of the button and filters the
 * button's resize, font and direction events to keep it beside the label.
 */
#include "base/ui/CircularProgressView.h"

#include "base/ui/Appearance.h"

#include <QEvent>
#include <QPainter>
#include <QPushButton>

namespace quorvel {

CircularProgressView::CircularProgressView(int diameter, QWidget* parent)
    : QWidget(parent)
    , m_diameter(diameter) {
    setFixedSize(diameter, diameter);
    m_timer.setInterval(50);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Turns 30 degrees every 50 ms: 12 ticks, or 0.6 s, per full turn.
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

void CircularProgressView::setColor(const QColor& color) {
    m_color = color;
    update();
}

void CircularProgressView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is an eighth of the diameter, at least 2: 16 gives 2, 32 gives 4. The ring is inset
    // by half a pen so the stroke stays inside the widget.
    const qreal pen = std::max(2.0, m_diameter / 8.0);
    const QRectF ring = QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
    const QColor color = m_color.isValid() ? m_color : secondaryTextColor(palette());
    QColor track = color;
    // A faint full circle is drawn under the moving arc as its track.
    track.setAlphaF(0.2f);
    painter.setPen(QPen(track, pen));
    painter.drawEllipse(ring);
    // The arc spans 100 degrees. Its start is negated, so a growing m_angle moves it clockwise.
    painter.setPen(QPen(color, pen, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, counter-clockwise.
    painter.drawArc(ring, -m_angle * 16, 100 * 16);
}

void CircularProgressView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Started here and stopped on hide, so a hidden spinner costs no timer ticks.
    m_timer.start();
}

void CircularProgressView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_timer.stop();
}

ButtonSpinner::ButtonSpinner(QPushButton* button, int diameter, const QColor& color)
    : QObject(button)
    , m_button(button)
    , m_view(new CircularProgressView(diameter, button)) {
    m_view->setColor(color);
    // Lets clicks pass through to the button underneath.
    m_view->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_view->hide();
    button->installEventFilter(this);
}

void ButtonSpinner::setSpinning(bool spinning) {
    // Placed before it becomes visible, so a changed label is taken into account.
    place();
    m_view->setVisible(spinning);
}

bool ButtonSpinner::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_button) {
        switch (event->type()) {
        case QEvent::Resize:
        case QEvent::FontChange:
        case QEvent::LayoutDirectionChange:
            place();
            break;
        default:
            break;
        }
    }
    // Never consumes an event; the filter only watches.
    return QObject::eventFilter(watched, event);
}

void ButtonSpinner::place() {
    const int gap = 6;
    const int textWidth = m_button->fontMetrics().horizontalAdvance(m_button->text());
    const int diameter = m_view->width();
    const int width = m_button->width();
    const int x =
        m_button->isRightToLeft() ? (width + textWidth) / 2 + gap : (width - textWidth) / 2 - gap - diameter;
    m_view->move(std::max(0, x), (m_button->height() - diameter) / 2);
}

} // namespace quorvel
