#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

class QPushButton;

namespace quorvel {

// An indeterminate circular progress indicator: an arc turning while the widget is shown.
class CircularProgressView : public QWidget {
    Q_OBJECT

public:
    explicit CircularProgressView(int diameter, QWidget* parent = nullptr);

    QSize sizeHint() const override { return {m_diameter, m_diameter}; }
    bool isSpinning() const { return m_timer.isActive(); }
    // Drawn in the palette's secondary text colour unless one is set (white on a filled button).
    void setColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int m_diameter;
    int m_angle = 0;
    QColor m_color;
    QTimer m_timer;
};

// A spinner inside a button, just before its centred label (after it in right-to-left layouts),
// shown only while the button's work runs.
class ButtonSpinner : public QObject {
public:
    ButtonSpinner(QPushButton* button, int diameter, const QColor& color = {});

    void setSpinning(bool spinning);
    CircularProgressView* view() const { return m_view; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QPushButton* m_button;
    CircularProgressView* m_view;
};

} // namespace quorvel
