#pragma once

#include <QAbstractButton>
#include <QWidget>

class QHBoxLayout;

namespace quorvel {

// A full-width row of the profile card without button behaviour; grey while the pointer is over it.
class RowContainer : public QWidget {
    Q_OBJECT

public:
    explicit RowContainer(QWidget* parent = nullptr);
    QHBoxLayout* content() const { return m_layout; }
    bool isHovering() const { return m_isHovering; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QHBoxLayout* m_layout;
    bool m_isHovering = false;
};

// The same row as a button: the whole rectangle reacts to clicks. The destructive role draws its
// text in red.
class RowButton : public QAbstractButton {
    Q_OBJECT

public:
    enum class Role { normal, destructive };

    explicit RowButton(Role role = Role::normal, QWidget* parent = nullptr);
    QHBoxLayout* content() const { return m_layout; }
    Role role() const { return m_role; }
    bool isHovering() const { return m_isHovering; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QHBoxLayout* m_layout;
    Role m_role;
    bool m_isHovering = false;
};

} // namespace quorvel
