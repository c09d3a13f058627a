#pragma once

#include <QDialog>

#include <chrono>

class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;

namespace quorvel {

class AuthenticationManager;
class ButtonSpinner;
class PasswordResetForm;

// The password-reset sheet over the sign-in screen. Its form is made with it and goes with it:
// reopening starts with empty fields and no countdown.
class ForgotPasswordView : public QDialog {
    Q_OBJECT

public:
    ForgotPasswordView(AuthenticationManager& account, std::chrono::milliseconds countdownTick,
                       QWidget* parent = nullptr);
    ~ForgotPasswordView() override;

    PasswordResetForm& form() const { return *m_form; }
    QMessageBox* successAlert() const { return m_successAlert; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    void sync();
    void showSuccessAlert();

    AuthenticationManager& m_account;
    PasswordResetForm* m_form;
    QLabel* m_title;
    QLabel* m_subtitle;
    QLineEdit* m_email;
    QLineEdit* m_code;
    QPushButton* m_codeButton;
    QLineEdit* m_newPassword;
    QLineEdit* m_confirmPassword;
    QLabel* m_error;
    QPushButton* m_resetButton;
    ButtonSpinner* m_resetSpinner;
    QMessageBox* m_successAlert = nullptr;
};

} // namespace quorvel
