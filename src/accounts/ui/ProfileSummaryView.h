#pragma once

#include <QAbstractButton>

#include <QPointer>

class QLabel;

namespace quorvel {

class AuthenticationManager;

// The profile row at the foot of the sidebar: the signed-in user's initial, name and address, or
// "Not signed in"; pressing it asks for the profile window.
class ProfileSummaryView : public QAbstractButton {
    Q_OBJECT

public:
    explicit ProfileSummaryView(AuthenticationManager* account = nullptr, QWidget* parent = nullptr);

    void refresh();
    QSize sizeHint() const override;

signals:
    void profileRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QPointer<AuthenticationManager> m_account;
    QLabel* m_avatar;
    QLabel* m_name;
    QLabel* m_email;
    QLabel* m_chevron;
};

} // namespace quorvel
