// The sign-in, reset, profile and language screens: what is enabled when, what the rows show, and
// how a language choice reaches every open window.
#include "accounts/AuthenticationManager.h"
#include "accounts/InterfaceLanguage.h"
#include "accounts/LoginForm.h"
#include "accounts/PasswordResetForm.h"
#include "accounts/ui/ForgotPasswordView.h"
#include "accounts/ui/LanguageSelectorView.h"
#include "accounts/ui/LoginView.h"
#include "accounts/ui/ProfileDetailContent.h"
#include "accounts/ui/ProfileSummaryView.h"
#include "accounts/ui/ProfileWindow.h"
#include "accounts/ui/RowButton.h"
#include "base/SettingsStore.h"
#include "base/TextHelpers.h"
#include "base/ui/CircularProgressView.h"
#include "support/EnglishInterface.h"
#include "support/Printers.h"
#include "support/TemporaryDataDir.h"

#include <QApplication>
#include <QCoroSignal>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>

#include <memory>

using namespace quorvel;

namespace {

// Holds every account request until the test lets it go: the screens' state while a call runs.
class HeldRequests : public QObject {
    Q_OBJECT
public:
    // Each call of heldRequest adds one before suspending, so the count shows how many account
    // requests reached the transport, released or not.
    int sent = 0;
    // The signal resumes every request suspended at that moment; a request started later waits for
    // the next release.
    void release() { emit released(); }
signals:
    void released();
};

// Every transport call runs this coroutine: it counts itself, suspends until the next released
// signal, then completes with a connectivity error. So every request a test lets go fails the same
// way.
QCoro::Task<AccountOutcome<AuthenticationManager::Envelope>> heldRequest(QPointer<HeldRequests> held) {
    ++held->sent;
    auto waiting = qCoro(held.data(), &HeldRequests::released);
    co_await waiting;
    AccountOutcome<AuthenticationManager::Envelope> outcome;
    // The kind decides the manager's own message, while the text "timed out" is what the reset
    // screen shows as the failure's own words.
    outcome.error = {AccountError::Kind::connectivity, -1001, QStringLiteral("timed out"), {}};
    co_return outcome;
}

// The fixture builds a temporary settings store, an English interface over it, an authentication
// manager whose every transport call goes through heldRequest, and an InterfaceLanguage over the
// same settings.
class AccountScreensTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp stops the test body from running.
        ASSERT_TRUE(dir.isValid());
        settings = std::make_unique<SettingsStore>(dir.settingsPath());
        localization = test::englishInterface(settings.get());
        AuthenticationManager::Dependencies deps;
        deps.settings = settings.get();
        // The token provider is ignored, and the method, path, body and flag of each call are
        // dropped, so every request of any kind is held.
        deps.makeTransport = [held = QPointer<HeldRequests>(&held)](AuthenticationManager::TokenProvider) {
            return AuthenticationManager::Transport(
                [held](QByteArray, QString, std::optional<QJsonObject>, bool) { return heldRequest(held); });
        };
        account = std::make_unique<AuthenticationManager>(deps);
        language = std::make_unique<InterfaceLanguage>(*settings);
    }
    void TearDown() override {
        // Requests still suspended are let go so they finish with the fixture still alive. The
        // application-wide layout direction is put back because the Arabic test turns it
        // right-to-left and it would otherwise carry into later tests.
        held.release();
        QApplication::setLayoutDirection(Qt::LeftToRight);
    }

    // Signs the account in by saving a token and user through saveAuthentication directly, with no
    // sign-in request sent.
    void signInAs(const QString& name, const QString& email) {
        account->saveAuthentication(QStringLiteral("token"),
                                    BackendUser{QStringLiteral("id-1"), email, name, std::nullopt});
    }

    // Looks up a descendant by object name; a missing one records a non-fatal failure naming it
    // and null is returned.
    template <typename T> static T* child(QWidget* parent, const char* name) {
        T* found = parent->findChild<T*>(QString::fromLatin1(name));
        EXPECT_TRUE(found) << name;
        return found;
    }

    test::TemporaryDataDir dir;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ScopedLocalizationEnvironment> localization;
    // Declared before account so it is destroyed after the manager whose transports point to it.
    HeldRequests held;
    std::unique_ptr<AuthenticationManager> account;
    std::unique_ptr<InterfaceLanguage> language;
};

// The button checks only that both fields are non-empty, not the shape of the address, as the "not
// an address" case shows.
TEST_F(AccountScreensTest, LoginButtonNeedsBothFieldsAndNoRunningSignIn) {
    LoginView view(*account, *settings, {});
    view.show();
    auto* email = child<QLineEdit>(&view, "emailField");
    auto* password = child<QLineEdit>(&view, "passwordField");
    auto* login = child<QPushButton>(&view, "loginButton");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);

    const struct {
        const char* email;
        const char* password;
        bool enabled;
    } cases[] = {{"", "", false},
                 {"ann@example.com", "", false},
                 {"", "secret", false},
                 {"not an address", "secret", true},
                 {"ann@example.com", "secret", true}};
    for (const auto& c : cases) {
        // Both fields are cleared before each case, so no typed text carries over from the
        // previous one.
        email->clear();
        password->clear();
        QTest::keyClicks(email, QString::fromUtf8(c.email));
        QTest::keyClicks(password, QString::fromUtf8(c.password));
        EXPECT_EQ(login->isEnabled(), c.enabled) << c.email << " / " << c.password;
    }

    // While the sign-in runs the button waits; Return still starts another one.
    QTest::mouseClick(login, Qt::LeftButton);
    // The click starts a sign-in that stays suspended in heldRequest, so the loading state holds
    // for the checks below.
    EXPECT_TRUE(account->isLoading());
    EXPECT_FALSE(login->isEnabled());
    EXPECT_EQ(login->text(), QStringLiteral("Logging in..."));
    auto* spinner = login->findChild<CircularProgressView*>();
    ASSERT_NE(spinner, nullptr);
    EXPECT_TRUE(spinner->isVisible());
    EXPECT_TRUE(spinner->isSpinning());
    // Before the label, inside the button.
    const int labelStart = (login->width() - login->fontMetrics().horizontalAdvance(login->text())) / 2;
    EXPECT_LE(spinner->geometry().right(), labelStart);
    EXPECT_TRUE(login->rect().contains(spinner->geometry()));
    QTest::keyClick(password, Qt::Key_Return);
    // Two requests were sent: one from the click, one from Return.
    EXPECT_EQ(held.sent, 2);

    // A single release resumes both held requests, and both fail with a connectivity error.
    held.release();
    // Spins the event loop until the coroutines finish, failing if its default timeout passes
    // first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !account->isLoading(); }));
    EXPECT_TRUE(login->isEnabled());
    EXPECT_FALSE(spinner->isVisible());
    auto* error = child<QLabel>(&view, "errorLine");
    EXPECT_TRUE(error->isVisibleTo(&view));
    // The login screen shows the manager's own connectivity message, not the transport's text.
    EXPECT_EQ(error->text(), AuthenticationManager::connectivityMessage());
}

TEST_F(AccountScreensTest, RememberedAddressIsOfferedOncePerScreen) {
    // With a remembered address stored before the screen is built, the screen fills the address
    // field and turns remember-me on.
    settings->setString(QStringLiteral("rememberedEmail"), QStringLiteral("ann@example.com"));
    {
        LoginView view(*account, *settings, {});
        view.show();
        EXPECT_EQ(child<QLineEdit>(&view, "emailField")->text(), QStringLiteral("ann@example.com"));
        EXPECT_TRUE(view.form().rememberMe());
        EXPECT_TRUE(child<QToolButton>(&view, "rememberMe")->isChecked());
        // Cleared by the user, the address does not come back when the screen shows again.
        view.form().setEmail(QString());
        view.hide();
        view.show();
        EXPECT_TRUE(view.form().email().isEmpty());
    }
    // An empty stored address counts as none: nothing is filled and remember-me stays off.
    settings->setString(QStringLiteral("rememberedEmail"), QString());
    LoginView fresh(*account, *settings, {});
    fresh.show();
    EXPECT_TRUE(fresh.form().email().isEmpty());
    EXPECT_FALSE(fresh.form().rememberMe());
}

TEST_F(AccountScreensTest, CodeButtonAndResetButtonFollowTheForm) {
    ForgotPasswordView view(*account, std::chrono::milliseconds(1));
    view.show();
    auto* email = child<QLineEdit>(&view, "resetEmailField");
    auto* code = child<QLineEdit>(&view, "codeField");
    auto* newPassword = child<QLineEdit>(&view, "newPasswordField");
    auto* confirm = child<QLineEdit>(&view, "confirmPasswordField");
    auto* codeButton = child<QPushButton>(&view, "codeButton");
    auto* reset = child<QPushButton>(&view, "resetButton");

    EXPECT_EQ(codeButton->text(), QStringLiteral("Get Code"));
    EXPECT_FALSE(codeButton->isEnabled());
    // Unlike the login button, the code button checks the address's shape: without a dot after the
    // domain it stays off.
    QTest::keyClicks(email, QStringLiteral("ann@example"));
    EXPECT_FALSE(codeButton->isEnabled());
    QTest::keyClicks(email, QStringLiteral(".com"));
    EXPECT_TRUE(codeButton->isEnabled());

    // Reset needs a non-empty code, a new password of at least six characters and a matching
    // confirmation. Length is counted in user-perceived characters: five e-plus-accent pairs are
    // ten code units and still fail, while six emoji are twelve code units and pass.
    const struct {
        const char* code;
        const char* password;
        const char* confirmation;
        bool enabled;
    } cases[] = {
        {"123456", "abcde", "abcde", false},
        {"123456", "abcdef", "abcdef", true},
        {"123456", "abcdef", "abcdeg", false},
        {"", "abcdef", "abcdef", false},
        // Five characters as a reader counts them, more as code units.
        {"123456", "e\u0301e\u0301e\u0301e\u0301e\u0301", "e\u0301e\u0301e\u0301e\u0301e\u0301", false},
        {"123456", "😀😀😀😀😀😀", "😀😀😀😀😀😀", true},
    };
    for (const auto& c : cases) {
        // Typed text outside ASCII cannot go through simulated keys; the fields take it as pasted.
        code->setText(QString::fromUtf8(c.code));
        newPassword->setText(QString::fromUtf8(c.password));
        confirm->setText(QString::fromUtf8(c.confirmation));
        // The form holds exactly the text put into the field, so nothing on the way normalises it.
        EXPECT_EQ(view.form().newPassword(), QString::fromUtf8(c.password));
        EXPECT_EQ(reset->isEnabled(), c.enabled) << c.code << " / " << c.password << " / " << c.confirmation;
    }

    // A code request in flight: the button waits.
    QTest::mouseClick(codeButton, Qt::LeftButton);
    // The code request stays suspended in heldRequest, so sending is reported and the button is
    // off until release.
    EXPECT_TRUE(view.form().isSendingCode());
    EXPECT_FALSE(codeButton->isEnabled());
    held.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.form().isSendingCode(); }));
    // A failed request starts no countdown, and the button goes back to its first label.
    EXPECT_EQ(view.form().countdown(), 0);
    EXPECT_EQ(codeButton->text(), QStringLiteral("Get Code"));
    // The screen shows the failure's own words, replacing the account call's.
    EXPECT_EQ(child<QLabel>(&view, "resetErrorLine")->text(), QStringLiteral("timed out"));
}

TEST_F(AccountScreensTest, ClosingTheResetScreenDropsALateCodeAnswer) {
    // Built on the heap so it can be destroyed while its code request is still suspended.
    auto* view = new ForgotPasswordView(*account, std::chrono::milliseconds(1));
    view->form().setEmail(QStringLiteral("ann@example.com"));
    view->form().requestCode();
    ASSERT_EQ(held.sent, 1);
    delete view;
    // A marker message, so the wait below sees when the manager writes its own message after the
    // release.
    account->setErrorMessage(QStringLiteral("before"));
    held.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return account->errorMessage() != QStringLiteral("before"); }));
    // The account call reports its failure; the closed screen's part (its own words) never runs.
    EXPECT_EQ(account->errorMessage(), AuthenticationManager::connectivityMessage());
}

TEST_F(AccountScreensTest, LanguageChoiceRelabelsOpenWindowsAndArabicTurnsThemRightToLeft) {
    LoginView login(*account, *settings, {});
    login.show();
    signInAs(QStringLiteral("ann"), QStringLiteral("ann@example.com"));
    ProfileDetailContent profile(*account, *language, {});
    profile.show();
    EXPECT_EQ(child<QLabel>(&profile, "profileLanguageName")->text(), QStringLiteral("English"));

    profile.openLanguageSelector();
    LanguageSelectorView* picker = profile.languageSelector();
    ASSERT_TRUE(picker);
    // The picker offers twelve languages, one row each.
    ASSERT_EQ(picker->rows().size(), 12);
    // English is ticked while nothing was chosen.
    EXPECT_TRUE(picker->rows().at(0)->findChild<QLabel*>(QStringLiteral("languageTick")));
    QSignalSpy finished(picker, &QDialog::finished);
    QTest::mouseClick(picker->findChild<RowButton*>(QStringLiteral("language_de")), Qt::LeftButton);
    // Choosing a row closes the picker once and stores the language code.
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(settings->string(QStringLiteral("appLanguage")), QStringLiteral("de"));
    // Language change events are posted, not sent, so they are delivered here before the labels
    // are checked; then deferred deletions run, after which the profile no longer reports its
    // selector as shown.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(profile.showLanguageSelector());

    EXPECT_EQ(child<QLineEdit>(&login, "passwordField")->placeholderText(), QStringLiteral("Passwort"));
    EXPECT_EQ(child<QPushButton>(&login, "loginButton")->text(), QStringLiteral("Anmelden"));
    EXPECT_EQ(child<QLabel>(&login, "orDivider")->text(), QStringLiteral("ODER"));
    EXPECT_EQ(child<QLabel>(&profile, "profileLanguageName")->text(), QStringLiteral("Deutsch"));
    // German leaves the windows left-to-right.
    EXPECT_EQ(login.layoutDirection(), Qt::LeftToRight);

    language->choose(QStringLiteral("ar"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Arabic turns every open window right-to-left, not only the one the choice was made from.
    EXPECT_EQ(login.layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(profile.layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(child<QLineEdit>(&login, "passwordField")->placeholderText(), QStringLiteral("كلمة المرور"));

    language->choose(QStringLiteral("en"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
    // Going back to English restores left-to-right once the language change events are delivered.
    EXPECT_EQ(login.layoutDirection(), Qt::LeftToRight);
}

TEST_F(AccountScreensTest, TheProfileWindowClosesWithoutAWindowManager) {
    const struct {
        const char* name;
        std::function<void(ProfileWindow&)> close;
    } ways[] = {
        {"its close button", [](ProfileWindow& w) { QTest::mouseClick(w.closeButton(), Qt::LeftButton); }},
        {"Escape", [](ProfileWindow& w) { QTest::keyClick(&w, Qt::Key_Escape); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // Each way builds a fresh window, so one way's close has no effect on the next.
        ProfileWindow window(*account, *language, {});
        window.show();
        // The window must be exposed before clicks and keys reach it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_TRUE(window.closeButton()->isVisible());
        way.close(window);
        EXPECT_FALSE(window.isVisible());
    }
}

TEST_F(AccountScreensTest, PickerCloseButtonChangesNothing) {
    settings->setString(QStringLiteral("appLanguage"), QStringLiteral("fr"));
    LanguageSelectorView picker(*language);
    picker.show();
    // A language stored before the picker opens is the one ticked.
    EXPECT_TRUE(picker.findChild<RowButton*>(QStringLiteral("language_fr"))
                    ->findChild<QLabel*>(QStringLiteral("languageTick")));
    QTest::mouseClick(picker.closeButton(), Qt::LeftButton);
    // Closing by the close button keeps the stored language as it was.
    EXPECT_EQ(settings->string(QStringLiteral("appLanguage")), QStringLiteral("fr"));
    // A code with no known name falls back to the English name.
    EXPECT_EQ(InterfaceLanguage::displayName(QStringLiteral("xx")), QStringLiteral("English"));
}

// Qt's own dialogs (file dialog, colour dialog, message box buttons) speak the interface language
// too, from the start and after a switch, for every language Qt ships a translation of.
TEST_F(AccountScreensTest, QtDialogButtonsFollowTheInterfaceLanguage) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // Without Qt's German base catalogue there is nothing to switch to, so the test is skipped
    // rather than failed.
    if (!QFileInfo::exists(folder + QStringLiteral("/qtbase_de.qm")))
        GTEST_SKIP() << "Qt's translations (qt6-translations-l10n) are not installed in "
                     << folder.toStdString();
    // A fresh button box each call, so its text comes from the translators installed at that
    // moment; the '&' mnemonic marker is removed before comparing.
    const auto cancelText = [] {
        QDialogButtonBox box(QDialogButtonBox::Cancel);
        return box.button(QDialogButtonBox::Cancel)->text().remove(QLatin1Char('&'));
    };
    EXPECT_EQ(cancelText(), QStringLiteral("Cancel"));

    // Chosen before the start: the new instance loads it.
    language.reset();
    settings->setString(QStringLiteral("appLanguage"), QStringLiteral("de"));
    language = std::make_unique<InterfaceLanguage>(*settings);
    EXPECT_EQ(cancelText(), QStringLiteral("Abbrechen"));

    const struct {
        const char* code;
        const char* cancel;
    } cases[] = {
        {"fr", "Annuler"},   {"es", "Cancelar"},   {"it", "Annulla"},   {"pt", "Cancelar"},
        {"ru", "Отмена"},    {"ja", "キャンセル"}, {"ko", "취소"},      {"ar", "ألغِ"},
        {"zh-Hans", "取消"}, {"zh-Hant", "取消"},  {"de", "Abbrechen"}, {"en", "Cancel"},
    };
    // Each choice takes effect at once without a language change event, because the button box is
    // built after it; the list ends with English, so the last check expects the untranslated text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        language->choose(QString::fromUtf8(c.code));
        EXPECT_EQ(cancelText(), QString::fromUtf8(c.cancel));
    }
}

TEST_F(AccountScreensTest, ProfileRowsShowTheInitialOrAnEmptyCircle) {
    // Built while nobody is signed in, so both views start in their signed-out form.
    ProfileSummaryView row(account.get());
    ProfileDetailContent profile(*account, *language, {});
    EXPECT_EQ(child<QLabel>(&row, "profileSummaryName")->text(), QStringLiteral("Not signed in"));
    EXPECT_TRUE(profile.findChild<QLabel*>(QStringLiteral("profileNotSignedIn")));

    // The initial comes only from the nickname, upper-cased: "ann" gives "A", while an empty or
    // missing nickname gives no initial even when the address has letters. The headline is the
    // nickname, else the address.
    const struct {
        const char* nickname;
        const char* email;
        const char* initial;
        const char* headline;
    } cases[] = {
        {"ann", "ann@example.com", "A", "ann"},
        {"", "ann@example.com", "", "ann@example.com"},
        {nullptr, "@example.com", "", "@example.com"},
    };
    for (const auto& c : cases) {
        // Each save replaces the signed-in user, and both views follow it.
        account->saveAuthentication(
            QStringLiteral("token"),
            BackendUser{QStringLiteral("id-1"), QString::fromUtf8(c.email),
                        c.nickname ? std::optional<QString>(QString::fromUtf8(c.nickname)) : std::nullopt,
                        std::nullopt});
        // Runs deferred deletions so that any label waiting to be deleted is gone before the
        // lookups.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(child<QLabel>(&row, "profileSummaryInitial")->text(), QString::fromUtf8(c.initial))
            << c.email;
        EXPECT_EQ(child<QLabel>(&row, "profileSummaryName")->text(), QString::fromUtf8(c.headline))
            << c.email;
        EXPECT_EQ(child<QLabel>(&row, "profileSummaryEmail")->text(), QString::fromUtf8(c.email));
        EXPECT_EQ(child<QLabel>(&profile, "profileInitial")->text(), QString::fromUtf8(c.initial)) << c.email;
        EXPECT_EQ(child<QLabel>(&profile, "profileName")->text(), QString::fromUtf8(c.headline)) << c.email;
    }
}

} // namespace

#include "AccountScreensTest.moc"
