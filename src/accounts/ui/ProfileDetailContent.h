#pragma once

#include <QUrl>
#include <QWidget>

#include <functional>

class QLabel;
class QVBoxLayout;

namespace quorvel {

class AuthenticationManager;
class InterfaceLanguage;
class LanguageSelectorView;
class RowButton;

// The profile screen: who is signed in, the interface language, the terms and privacy pages and
// sign-out. Follows the current user live.
class ProfileDetailContent : public QWidget {
    Q_OBJECT

public:
    struct Options {
        QUrl termsPage;
        QUrl privacyPage;
        // The sign-out sequence (stop the refresh, sign out, forget the Google session).
        std::function<void()> signOut;
    };

    ProfileDetailContent(AuthenticationManager& account, InterfaceLanguage& language, Options options,
                         QWidget* parent = nullptr);

    LanguageSelectorView* languageSelector() const { return m_languageSelector; }
    bool showLanguageSelector() const { return m_languageSelector != nullptr; }
    void openLanguageSelector();

signals:
    // The host closes the sheet or window.
    void closeRequested();

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuild();

    AuthenticationManager& m_account;
    InterfaceLanguage& m_language;
    Options m_options;
    QWidget* m_card;
    QVBoxLayout* m_cardLayout;
    LanguageSelectorView* m_languageSelector = nullptr;
};

} // namespace quorvel
