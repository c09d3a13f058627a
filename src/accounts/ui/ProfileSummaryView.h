#pragma once

#include <QAbstractButton>

class QLabel;

namespace quorvel {

// The profile row at the foot of the sidebar. Without accounts everyone is the guest, so it
// reads "Not signed in"; pressing it asks for the profile window.
class ProfileSummaryView : public QAbstractButton {
    Q_OBJECT

public:
    explicit ProfileSummaryView(QWidget* parent = nullptr);

    void refresh();
    QSize sizeHint() const override;

signals:
    void profileRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QLabel* m_avatar;
    QLabel* m_name;
    QLabel* m_chevron;
};

} // namespace quorvel
