// The account state and account calls against a real quorvel-server on 127.0.0.1.
#include "accounts/AuthenticationManager.h"
#include "accounts/AccountServices.h"
#include "accounts/LoginForm.h"
#include "accounts/PasswordResetForm.h"
#include "base/DebugLog.h"
#include "base/SettingsStore.h"
#include "base/TextHelpers.h"
#include "support/EnglishInterface.h"
#include "support/Printers.h"
#include "support/ScriptedHttpPeer.h"
#include "support/ServerHarness.h"
#include "support/TemporaryDataDir.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace quorvel;

namespace {

// The upper bound in milliseconds for every qWaitFor in these tests. A wait that runs out fails
// its assertion instead of blocking the run.
constexpr int kWaitMs = 30000;

// Gives the base URL for an account that should talk to the scripted peer instead of the real
// server. The "/api/v1" suffix puts the peer's requests under the same path the server uses, which
// the sign-in test later checks as "/api/v1/auth/login".
QString apiUrl(const test::ScriptedHttpPeer& peer) {
    return peer.baseUrl() + QStringLiteral("/api/v1");
}

// Each test gets its own temporary data directory, a freshly started server process, a settings
// store inside that directory and English interface text. Error words can therefore be compared as
// literal strings.
class AuthenticationManagerTest : public ::testing::Test {
protected:
    // The settings store needs the directory, so the directory is checked first. A server that
    // fails to start prints its output in the failure message.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.start()) << qPrintable(server.output());
        settings = std::make_unique<SettingsStore>(dir.settingsPath());
        localization = test::englishInterface(settings.get());
    }

    // The secure store is kept as plain files in the temporary directory, so tokens written by one
    // test never leave it and vanish with it.
    std::unique_ptr<AccountServices> services(const QString& baseUrl) {
        AccountServices::Options options;
        options.backend.baseUrl = QUrl(baseUrl);
        options.secureStoreDirectory = dir.path();
        options.fileOnlySecureStore = true;
        return std::make_unique<AccountServices>(*settings, options);
    }

    // The services are built only once per fixture, and every later account shares them, so a
    // "restarted" account reads the same stores as the one before it. A test that needs a
    // different base URL must reset m_services first. The wait for isRestored lets each test start
    // after the stored state has loaded. m_current is a QPointer, so it reads null once the
    // returned account is destroyed.
    std::unique_ptr<AuthenticationManager> makeAccount(const QString& baseUrl = {}) {
        if (!m_services)
            m_services = services(baseUrl.isEmpty() ? server.baseUrl() : baseUrl);
        auto account = std::make_unique<AuthenticationManager>(m_services->dependencies(),
                                                               std::chrono::milliseconds(20));
        EXPECT_TRUE(QTest::qWaitFor([&] { return account->isRestored(); }, kWaitMs));
        m_current = account.get();
        return account;
    }

    // The token as the secure store holds it, once the account state's writes have landed.
    std::optional<QString> secureToken() {
        if (m_current) {
            EXPECT_TRUE(QTest::qWaitFor([this] { return !m_current->hasPendingSecureWrites(); }, kWaitMs));
        }
        return run(m_services->readToken());
    }

    // The password goes to the server's user command on standard input, ended by a newline. An
    // exit code of 0 counts as success.
    void addUser(const QString& email, const QString& password) {
        ASSERT_EQ(server.userCommand({QStringLiteral("add"), email}, password.toUtf8() + '\n'), 0)
            << qPrintable(server.output());
    }

    // Finishes a task by wrapping it in a coroutine that sets a flag after co_await, while
    // qWaitFor keeps the event loop turning. The watcher is kept in a local until the wait is
    // over.
    static void run(QCoro::Task<> task) {
        bool done = false;
        auto finished = [&done](QCoro::Task<> t) -> QCoro::Task<> {
            co_await t;
            done = true;
        };
        QCoro::Task<> watcher = finished(std::move(task));
        ASSERT_TRUE(QTest::qWaitFor([&done] { return done; }, kWaitMs));
    }

    // If the wait runs out, the EXPECT records the failure and a default-constructed T is
    // returned, so the test can still run its remaining checks.
    template <typename T> static T run(QCoro::Task<T> task) {
        std::optional<T> result;
        auto finished = [&result](QCoro::Task<T> t) -> QCoro::Task<> { result.emplace(co_await t); };
        QCoro::Task<> watcher = finished(std::move(task));
        EXPECT_TRUE(QTest::qWaitFor([&result] { return result.has_value(); }, kWaitMs));
        return result.value_or(T{});
    }

    // Members are destroyed in reverse order. The services and the settings store, which write
    // into the temporary directory, therefore go away before the directory does, and m_services,
    // which holds a reference to *settings, goes before settings.
    test::TemporaryDataDir dir;
    test::ServerProcess server;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ScopedLocalizationEnvironment> localization;
    std::unique_ptr<AccountServices> m_services;
    QPointer<AuthenticationManager> m_current;
};

// Sign-in stores the token only in the secure store and the user record in settings. A second
// account built on the same stores is signed in straight away. The name "ann" is the part of the
// address before the '@'.
TEST_F(AuthenticationManagerTest, SignInKeepsTheTokenSecretAndTheUserAcrossRestarts) {
    addUser(QStringLiteral("ann@example.com"), QStringLiteral("correct horse"));
    auto account = makeAccount();
    EXPECT_FALSE(account->isAuthenticated());
    QSignalSpy loading(account.get(), &AuthenticationManager::isLoadingChanged);

    run(account->login(QStringLiteral("ann@example.com"), QStringLiteral("correct horse")));
    EXPECT_TRUE(account->isAuthenticated());
    ASSERT_TRUE(account->currentUser());
    EXPECT_EQ(account->currentUser()->email, QStringLiteral("ann@example.com"));
    EXPECT_EQ(account->currentUser()->name, QStringLiteral("ann"));
    EXPECT_FALSE(account->currentUser()->id.isEmpty());
    EXPECT_TRUE(account->errorMessage().isEmpty());
    EXPECT_FALSE(account->isLoading());
    // Exactly two emissions: loading switches on when login starts and off when it ends.
    EXPECT_EQ(loading.count(), 2);

    // The token is in the secure store only; the user record in the settings store.
    const std::optional<QString> token = secureToken();
    ASSERT_TRUE(token && !token->isEmpty());
    EXPECT_FALSE(settings->contains(QStringLiteral("jwt")));
    EXPECT_EQ(account->tokenProvider()(), token);
    EXPECT_EQ(User::fromJsonBytes(settings->bytes(QStringLiteral("currentUser"))), account->currentUser());

    // A new process: signed in at once, from the stores alone.
    const std::optional<User> user = account->currentUser();
    const auto provider = account->tokenProvider();
    // Without this wait, the restarted account could look in the secure store before the token has
    // been written there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !account->hasPendingSecureWrites(); }, kWaitMs));
    account.reset();
    EXPECT_FALSE(provider()) << "the provider must not outlive the account state";
    // m_services is kept, so this account reads the same settings and secure files its predecessor
    // wrote.
    auto restarted = makeAccount();
    EXPECT_TRUE(restarted->isAuthenticated());
    EXPECT_EQ(restarted->currentUser(), user);
}

// The cases run in order and share one settings store. The second case, a failed sign-in with
// rememberMe off, still finds the address saved by the first. This shows that a failed sign-in
// leaves the remembered address alone, and only the third case's successful sign-in clears it.
TEST_F(AuthenticationManagerTest, RememberMeDecidesTheRememberedAddressAfterASignIn) {
    addUser(QStringLiteral("ann@example.com"), QStringLiteral("correct horse"));
    const QString key = QStringLiteral("rememberedEmail");
    const struct {
        const char* password;
        bool rememberMe;
        std::optional<QString> remembered;
    } cases[] = {
        {"correct horse", true, QStringLiteral("ann@example.com")},
        {"wrong", false, QStringLiteral("ann@example.com")},
        {"correct horse", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        auto account = makeAccount();
        bool finished = false;
        // The flag turns true the first time loading reports false, which marks the end of the
        // sign-in.
        QObject::connect(account.get(), &AuthenticationManager::isLoadingChanged,
                         [&finished](bool loading) { finished = finished || !loading; });
        {
            // The screen goes away while the sign-in runs, as the root view replaces it.
            auto form = std::make_unique<LoginForm>(*account, *settings);
            form->setEmail(QStringLiteral("ann@example.com"));
            form->setPassword(QString::fromUtf8(c.password));
            form->setRememberMe(c.rememberMe);
            // The form is destroyed right after submit, so whatever happens after the sign-in must
            // work without it.
            form->submit();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, kWaitMs));
        EXPECT_EQ(settings->optionalString(key), c.remembered);
        // Signs out so the next case starts from a signed-out account.
        account->logout();
    }
}

// Every case, whether it fails before sending, on the wire or while reading the answer, must leave
// no token, no user and no signed-in state. Cases without a baseUrl go to the real server, which
// knows ann's password.
TEST_F(AuthenticationManagerTest, FailedSignInsShowTheirWordsAndChangeNothing) {
    addUser(QStringLiteral("ann@example.com"), QStringLiteral("correct horse"));
    test::ScriptedHttpPeer peer;
    QTcpServer closed;
    // Listening on port 0 takes a free port. Closing it right away leaves an address that refuses
    // connections, which gives the "server down" case.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QString downUrl = QStringLiteral("http://127.0.0.1:%1/api/v1").arg(closed.serverPort());
    closed.close();

    const struct {
        const char* name;
        QString baseUrl;
        int status;
        QByteArray body;
        const char* email;
        const char* password;
        QString words;
    } cases[] = {
        {"empty password",
         {},
         0,
         {},
         "not-an-address",
         "",
         QStringLiteral("Please enter email and password")},
        {"malformed address",
         {},
         0,
         {},
         "ann@example",
         "x",
         QStringLiteral("Please enter a valid email address")},
        {"wrong password",
         {},
         0,
         {},
         "ann@example.com",
         "wrong",
         QStringLiteral("Invalid email or password")},
        {"unknown address", {}, 0, {}, "bob@example.com", "x", QStringLiteral("Invalid email or password")},
        {"server down", downUrl, 0, {}, "ann@example.com", "x", AuthenticationManager::connectivityMessage()},
        {"HTTP 401", apiUrl(peer), 401, R"({"code":401,"message":"no"})", "ann@example.com", "x",
         QStringLiteral("Invalid response from server.")},
        {"not JSON", apiUrl(peer), 200, "<html>", "ann@example.com", "x",
         QStringLiteral("Invalid response from server.")},
        {"no data", apiUrl(peer), 200, R"({"code":200,"message":null})", "ann@example.com", "x",
         QStringLiteral("Authentication failed")},
        {"refused with words", apiUrl(peer), 200, R"({"code":401,"message":"Account locked"})",
         "ann@example.com", "x", QStringLiteral("Account locked")},
        {"user without id", apiUrl(peer), 200,
         R"({"code":200,"data":{"token":"t","user":{"email":"a@b.co"}}})", "ann@example.com", "x",
         QStringLiteral("Authentication failed")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Dropping the services makes makeAccount build new ones for this case's base URL. An
        // empty URL falls back to the server.
        m_services.reset();
        auto account = makeAccount(c.baseUrl);
        peer.status = c.status;
        peer.body = c.body;
        const int requestsBefore = peer.requestCount;
        run(account->login(QString::fromUtf8(c.email), QString::fromUtf8(c.password)));
        EXPECT_EQ(account->errorMessage(), c.words);
        EXPECT_FALSE(account->isLoading());
        EXPECT_FALSE(account->isAuthenticated());
        EXPECT_FALSE(secureToken());
        EXPECT_FALSE(settings->contains(QStringLiteral("currentUser")));
        // With an empty password the request count must stay the same, because validation stops
        // the call before anything is sent.
        if (QString::fromUtf8(c.password).isEmpty()) {
            EXPECT_EQ(peer.requestCount, requestsBefore) << "nothing may be sent";
        }
    }
    // The wire form of a sign-in.
    EXPECT_EQ(peer.last.path, QByteArray("/api/v1/auth/login"));
    const QJsonObject sent = peer.last.json();
    EXPECT_EQ(sent.value("email").toString(), QStringLiteral("ann@example.com"));
    EXPECT_EQ(sent.value("client_type").toString(), QStringLiteral("mobile"));
    EXPECT_FALSE(sent.value("device_id").toString().isEmpty());
}

// A refresh publishes the user again even when nothing changed. A token ended by a password reset
// signs the account out but keeps its saved notes.
TEST_F(AuthenticationManagerTest, RefreshPublishesTheUserAgainAndAnEndedTokenSignsOut) {
    addUser(QStringLiteral("ann@example.com"), QStringLiteral("correct horse"));
    auto account = makeAccount();
    run(account->login(QStringLiteral("ann@example.com"), QStringLiteral("correct horse")));
    ASSERT_TRUE(account->isAuthenticated());
    const std::optional<User> user = account->currentUser();

    QSignalSpy published(account.get(), &AuthenticationManager::currentUserChanged);
    run(account->refreshCurrentUser());
    // One currentUserChanged per refresh, even though the user is unchanged.
    ASSERT_EQ(published.count(), 1);
    EXPECT_EQ(account->currentUser(), user);
    EXPECT_TRUE(account->isAuthenticated());

    // A password reset ends every token of the account; the next refresh finds out.
    DebugLogCapture log;
    // The server writes the reset code to the debug log, and the capture lets the regular
    // expression pick the code up from there.
    const AccountOutcome<bool> sent =
        run(account->requestPasswordResetCode(QStringLiteral("ann@example.com")));
    ASSERT_TRUE(sent && *sent.value);
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("\\[Dev\\] Reset code for ann@example.com: (\\S+)"))
            .match(log.lines().join(QLatin1Char('\n')));
    ASSERT_TRUE(match.hasMatch()) << qPrintable(log.lines().join('\n'));
    const AccountOutcome<bool> reset = run(account->resetPassword(
        QStringLiteral("ann@example.com"), match.captured(1), QStringLiteral("battery staple")));
    ASSERT_TRUE(reset && *reset.value);
    // Seeds a notes entry under the user's id, so the check below can show that the sign-out
    // removes the user record but not this key.
    settings->setBytes(QStringLiteral("SavedNotes_") + user->id, QByteArray("[]"));

    run(account->refreshCurrentUser());
    EXPECT_FALSE(account->isAuthenticated());
    EXPECT_FALSE(account->currentUser());
    EXPECT_EQ(account->errorMessage(), QStringLiteral("Your session has expired. Please sign in again."));
    EXPECT_FALSE(secureToken());
    EXPECT_FALSE(settings->contains(QStringLiteral("currentUser")));
    EXPECT_TRUE(settings->contains(QStringLiteral("SavedNotes_") + user->id)) << "notes stay";

    run(account->login(QStringLiteral("ann@example.com"), QStringLiteral("battery staple")));
    EXPECT_TRUE(account->isAuthenticated());
}

// The stored user and the plaintext "jwt" key are written before the account is made, so restoring
// reads them. The peer then answers every refresh with one of several failures.
TEST_F(AuthenticationManagerTest, OtherRefreshFailuresChangeNothing) {
    test::ScriptedHttpPeer peer;
    settings->setBytes(QStringLiteral("currentUser"),
                       User{QStringLiteral("u1"), QStringLiteral("a@b.co"), QStringLiteral("a"), std::nullopt}
                           .toJsonBytes());
    settings->setString(QStringLiteral("jwt"), QStringLiteral("old-token"));
    auto account = makeAccount(apiUrl(peer));
    ASSERT_TRUE(account->isAuthenticated());
    // An older installation's token in the clear moved into the secure store.
    EXPECT_FALSE(settings->contains(QStringLiteral("jwt")));
    EXPECT_EQ(secureToken(), std::optional<QString>(QStringLiteral("old-token")));

    const struct {
        int status;
        QByteArray body;
    } cases[] = {{500, "{}"},
                 {200, "not json"},
                 {200, R"({"code":401,"message":"expired"})"},
                 {200, R"({"code":200})"},
                 {403, "{}"}};
    // Each failure, whether an HTTP error, unreadable JSON, a refusing backend code or missing
    // data, leaves the account signed in. Each request still carries the migrated token as a
    // Bearer header.
    for (const auto& c : cases) {
        peer.status = c.status;
        peer.body = c.body;
        run(account->refreshCurrentUser());
        EXPECT_TRUE(account->isAuthenticated()) << c.status << " " << c.body.constData();
        EXPECT_EQ(peer.last.headers.value("authorization"), QByteArray("Bearer old-token"));
    }
    EXPECT_TRUE(account->errorMessage().isEmpty());
    EXPECT_EQ(secureToken(), std::optional<QString>(QStringLiteral("old-token")));
}

// peer.silent holds the refresh answer until answerHeld releases it. This allows a sign-out and a
// sign-in as user b to happen while user a's refresh is still waiting.
TEST_F(AuthenticationManagerTest, ALateRefreshAnswerIsDroppedAfterSignOutOrAnotherSignIn) {
    test::ScriptedHttpPeer peer;
    peer.silent = true;
    settings->setBytes(
        QStringLiteral("currentUser"),
        User{QStringLiteral("a"), QStringLiteral("a@b.co"), QStringLiteral("a"), std::nullopt}.toJsonBytes());
    settings->setString(QStringLiteral("jwt"), QStringLiteral("token-a"));
    auto account = makeAccount(apiUrl(peer));
    ASSERT_TRUE(account->isAuthenticated());

    bool done = false;
    // The lambda captures by reference and is kept alive by running until done turns true.
    auto refresh = [&]() -> QCoro::Task<> {
        QCoro::Task<> inner = account->refreshCurrentUser();
        co_await inner;
        done = true;
    };
    QCoro::Task<> running = refresh();
    // Waiting for the request to arrive makes sure the refresh is in flight before the state
    // changes under it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.requestCount == 1; }, kWaitMs));
    account->logout();
    account->saveAuthentication(
        QStringLiteral("token-b"),
        BackendUser{QStringLiteral("b"), QStringLiteral("b@b.co"), std::nullopt, std::nullopt});
    // A's answer arrives now.
    peer.answerHeld(200, R"({"code":200,"data":{"id":"a","email":"a@b.co"}})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWaitMs));
    // Both the in-memory user and the stored record must still be b after a's late answer has been
    // handled.
    EXPECT_EQ(account->currentUserId(), std::optional<QString>(QStringLiteral("b")));
    EXPECT_EQ(User::fromJsonBytes(settings->bytes(QStringLiteral("currentUser")))->id, QStringLiteral("b"));
}

TEST_F(AuthenticationManagerTest, RefreshTimerRefreshesUntilStopped) {
    test::ScriptedHttpPeer peer;
    peer.body = R"({"code":200,"data":{"id":"a","email":"a@b.co","nickname":"Renamed"}})";
    settings->setBytes(
        QStringLiteral("currentUser"),
        User{QStringLiteral("a"), QStringLiteral("a@b.co"), QStringLiteral("a"), std::nullopt}.toJsonBytes());
    settings->setString(QStringLiteral("jwt"), QStringLiteral("token-a"));
    auto account = makeAccount(apiUrl(peer));
    account->startRefreshTimer();
    // Two or more requests show the timer fired more than once. The changed name shows a refresh
    // answer was applied to the user.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return peer.requestCount >= 2 && account->currentUser()->name == QStringLiteral("Renamed"); },
        kWaitMs));
    account->stopRefreshTimer();
    EXPECT_FALSE(account->isRefreshTimerActive());
}

// Requesting a code starts a countdown that the form publishes through changed. A wrong code fails
// the reset, the logged code succeeds, and the new password works only through a separate login.
TEST_F(AuthenticationManagerTest, ResetCodeFlowCountsDownAndResets) {
    addUser(QStringLiteral("ann@example.com"), QStringLiteral("correct horse"));
    auto account = makeAccount();
    DebugLogCapture log;
    PasswordResetForm form(*account, std::chrono::milliseconds(1));
    form.setEmail(QStringLiteral("ann@example.com"));
    ASSERT_TRUE(form.canRequestCode());
    QList<int> seen;
    // Records each distinct countdown value, because changed can fire several times while the
    // countdown stays the same.
    QObject::connect(&form, &PasswordResetForm::changed, [&] {
        if (seen.isEmpty() || seen.last() != form.countdown())
            seen.append(form.countdown());
    });
    form.requestCode();
    EXPECT_TRUE(form.isSendingCode());
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.isCodeSent(); }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.isCountdownRunning(); }, kWaitMs));
    // 60, 59, … 1, then "Resend"; the button waits the whole time.
    QList<int> expected;
    for (int i = 60; i >= 0; --i)
        expected.append(i);
    // Everything before the first 60 is cut off, so values seen before the countdown started do
    // not matter. The expected list then runs from 60 down to 0.
    EXPECT_EQ(seen.mid(seen.indexOf(60)), expected);
    EXPECT_EQ(form.codeButtonText(), QStringLiteral("Resend"));
    EXPECT_TRUE(form.canRequestCode());

    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("Reset code for ann@example.com: (\\S+)"))
            .match(log.lines().join('\n'));
    ASSERT_TRUE(match.hasMatch());
    // Picks a code that is sure to differ from the real one: if the logged code is "000000" it
    // uses "111111", otherwise "000000".
    form.setVerificationCode(QStringLiteral("000000") == match.captured(1) ? QStringLiteral("111111")
                                                                           : QStringLiteral("000000"));
    form.setNewPassword(QStringLiteral("battery staple"));
    form.setConfirmPassword(QStringLiteral("battery staple"));
    form.submitReset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !account->errorMessage().isEmpty(); }, kWaitMs));
    EXPECT_FALSE(form.showSuccess());

    form.setVerificationCode(match.captured(1));
    form.submitReset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.showSuccess(); }, kWaitMs));
    EXPECT_TRUE(account->errorMessage().isEmpty());
    EXPECT_FALSE(account->isAuthenticated()) << "a reset does not sign in by itself";
    run(account->login(QStringLiteral("ann@example.com"), QStringLiteral("battery staple")));
    EXPECT_TRUE(account->isAuthenticated());
}

// Before each case the error message is set to "earlier". An empty expected text therefore shows
// the call cleared it, and a non-empty one shows it was replaced.
TEST_F(AuthenticationManagerTest, ResetCallFailureWords) {
    test::ScriptedHttpPeer peer;
    auto account = makeAccount(apiUrl(peer));
    const struct {
        int status;
        QByteArray body;
        bool sendCode;
        std::optional<bool> value;
        QString words;
        AccountError::Kind kind;
    } cases[] = {
        {200, R"({"code":200,"data":{"sent":false}})", true, false, QString(), AccountError::Kind::backend},
        {200, R"({"code":200,"data":{"sent":false,"dev_code":"123"}})", true, true, QString(),
         AccountError::Kind::backend},
        {200, R"({"code":429,"message":"Wait a minute"})", true, std::nullopt,
         QStringLiteral("Wait a minute"), AccountError::Kind::backend},
        {200, R"({"code":400})", true, std::nullopt, QStringLiteral("Reset code request failed"),
         AccountError::Kind::backend},
        {500, "{}", true, std::nullopt, QStringLiteral("Network error"), AccountError::Kind::http},
        {200, R"({"code":200,"data":{"reset":false}})", false, false, QString(), AccountError::Kind::backend},
        {200, R"({"code":400})", false, std::nullopt, QStringLiteral("Password reset failed"),
         AccountError::Kind::backend},
        {200, "[1]", false, std::nullopt, QStringLiteral("Network error"), AccountError::Kind::decoding},
    };
    // For example, {"sent":false,"dev_code":"123"} yields true, so a dev code counts as sent. The
    // same body without the dev code yields false, and both leave the message empty. A non-200
    // backend code uses the backend's message if present, or else the call's own fallback words.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.constData());
        peer.status = c.status;
        peer.body = c.body;
        account->setErrorMessage(QStringLiteral("earlier"));
        const AccountOutcome<bool> outcome =
            c.sendCode ? run(account->requestPasswordResetCode(QStringLiteral("a@b.co")))
                       : run(account->resetPassword(QStringLiteral("a@b.co"), QStringLiteral("1"),
                                                    QStringLiteral("123456")));
        EXPECT_EQ(outcome.value, c.value);
        EXPECT_EQ(account->errorMessage(), c.words);
        // Only cases without a value are checked for error kind. value holds false rather than
        // nothing when the backend says "not sent". The description is compared only for backend
        // errors, where it equals the words shown.
        if (!c.value) {
            EXPECT_EQ(outcome.error.kind, c.kind);
            if (c.kind == AccountError::Kind::backend) {
                EXPECT_EQ(outcome.error.description, c.words);
            }
        }
    }
}

} // namespace
