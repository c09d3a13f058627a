#pragma once

#include <QTimer>
#include <QWidget>

namespace quorvel {

// An indeterminate circular progress indicator: an arc turning while the widget is shown.
class CircularProgressView : public QWidget {
    Q_OBJECT

public:
    explicit CircularProgressView(int diameter, QWidget* parent = nullptr);

    QSize sizeHint() const override { return {m_diameter, m_diameter}; }
    bool isSpinning() const { return m_timer.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int m_diameter;
    int m_angle = 0;
    QTimer m_timer;
};

} // namespace quorvel
