#pragma once

#include "accounts/ui/ProfileDetailContent.h"

#include <QWidget>

namespace quorvel {

// The separate "Profile" window holding the profile screen; opened from the profile row.
class ProfileWindow : public QWidget {
    Q_OBJECT

public:
    ProfileWindow(AuthenticationManager& account, InterfaceLanguage& language,
                  ProfileDetailContent::Options options, QWidget* parent = nullptr);

    ProfileDetailContent* content() const { return m_content; }

protected:
    void changeEvent(QEvent* event) override;

private:
    ProfileDetailContent* m_content;
};

} // namespace quorvel
