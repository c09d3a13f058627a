/*
 * Declares RootView, the frame that owns the page stack and holds the views it switches between,
 * together with the Options bundle it hands to each sign-in screen and profile window it creates.
 */
#pragma once

#include "accounts/ui/LoginView.h"
#include "accounts/ui/ProfileDetailContent.h"
#include "accounts/ui/ProfileWindow.h"

#include <QPointer>
#include <QWidget>

class QMessageBox;
class QStackedLayout;

namespace quorvel {

class ContentView;
class InterfaceLanguage;
class MainWindowView;
class SettingsStore;

// The main window's frame: draws ContentView — the sign-in screen or the workspace, the update
// prompt over either — and opens the profile window from the workspace's profile row.
class RootView : public QWidget {
    Q_OBJECT

public:
    // Kept for the whole lifetime, because a new LoginView or ProfileWindow is built from it each
    // time one is shown.
    struct Options {
        LoginView::Options login;
        ProfileDetailContent::Options profile;
    };

    RootView(ContentView& content, SettingsStore& settings, InterfaceLanguage& language, Options options,
             QWidget* parent = nullptr);
    ~RootView() override;

    LoginView* loginView() const { return m_login; }
    MainWindowView* mainWindow() const { return m_mainWindow; }
    ProfileWindow* profileWindow() const { return m_profileWindow; }
    QMessageBox* updateAlert() const { return m_updateAlert; }
    void openProfileWindow();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void showLogin();
    void showWorkspace();
    void discardWorkspace();
    void syncUpdateAlert();

    ContentView& m_content;
    SettingsStore& m_settings;
    InterfaceLanguage& m_language;
    Options m_options;
    // Owned by this widget as its layout; the pages added to it are reparented to this widget.
    QStackedLayout* m_stack;
    // Plain pointers, set to null by hand whenever the page is removed.
    LoginView* m_login = nullptr;
    MainWindowView* m_mainWindow = nullptr;
    // Guarded pointers, because both the profile window and the alert delete themselves on close.
    QPointer<ProfileWindow> m_profileWindow;
    QPointer<QMessageBox> m_updateAlert;
};

} // namespace quorvel
