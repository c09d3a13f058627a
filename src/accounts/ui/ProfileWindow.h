#pragma once

#include "accounts/ui/ProfileDetailContent.h"

#include <QWidget>

class QToolButton;

namespace quorvel {

// The separate "Profile" window holding the profile screen; opened from the profile row.
class ProfileWindow : public QWidget {
    Q_OBJECT

public:
    ProfileWindow(AuthenticationManager& account, InterfaceLanguage& language,
                  ProfileDetailContent::Options options, QWidget* parent = nullptr);

    ProfileDetailContent* content() const { return m_content; }
    QToolButton* closeButton() const { return m_close; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();

    ProfileDetailContent* m_content;
    QToolButton* m_close;
};

} // namespace quorvel
