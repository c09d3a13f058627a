#pragma once

#include <QUrl>
#include <QWidget>

#include <chrono>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace quorvel {

class AuthenticationManager;
class ButtonSpinner;
class ForgotPasswordView;
class LoginForm;
class SettingsStore;

// The sign-in screen: shown in the main window while nobody is signed in. Draws a LoginForm and
// forwards what the user types and presses.
class LoginView : public QWidget {
    Q_OBJECT

public:
    struct Options {
        QUrl signUpPage;
        // The Google button: starts the browser sign-in; unset hides the button.
        std::function<void()> googleSignIn;
        // Cancels a Google sign-in waiting in the browser.
        std::function<void()> cancelGoogleSignIn;
        // Whether a Google sign-in waits in the browser (the button turns into Cancel).
        std::function<bool()> isGoogleSignInRunning;
        // "On this computer": the application without an account on a server; unset hides it.
        std::function<void()> useOnThisComputer;
        // Whether that is starting (the button waits meanwhile).
        std::function<bool()> isStartingOnThisComputer;
        // Offered above the server sign-in (no server is configured) rather than below it.
        bool offerOnThisComputerFirst = false;
        // The countdown tick of the reset screen (tests).
        std::chrono::milliseconds resetCountdownTick = std::chrono::seconds(1);
    };

    LoginView(AuthenticationManager& account, SettingsStore& settings, Options options,
              QWidget* parent = nullptr);
    ~LoginView() override;

    LoginForm& form() const { return *m_form; }
    ForgotPasswordView* forgotPasswordView() const { return m_forgotPassword; }
    // The Google button's look follows whether a browser sign-in waits.
    void refreshGoogleButton();
    // The "On this computer" button follows whether the local server is starting.
    void refreshLocalButton();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    void sync();
    void openForgotPassword();

    AuthenticationManager& m_account;
    Options m_options;
    LoginForm* m_form;
    QLabel* m_subtitle;
    QLineEdit* m_email;
    QLineEdit* m_password;
    QToolButton* m_rememberMe;
    QPushButton* m_forgotButton;
    QLabel* m_error;
    QPushButton* m_loginButton;
    ButtonSpinner* m_loginSpinner;
    QLabel* m_or;
    QPushButton* m_googleButton;
    QLabel* m_noAccount;
    QPushButton* m_signUpButton;
    QPushButton* m_localButton;
    QLabel* m_localCaption;
    QLabel* m_localOr;
    ForgotPasswordView* m_forgotPassword = nullptr;
};

} // namespace quorvel
