// Google sign-in end to end: the browser (played by a network request that follows redirects), a
// local OAuth provider of the test, the loopback answer, PKCE, and the real server verifying the
// ID token against the provider's key set.
#include "accounts/GoogleSignIn.h"
#include "accounts/AccountServices.h"
#include "accounts/AuthenticationManager.h"
#include "accounts/LoginForm.h"
#include "base/SettingsStore.h"
#include "support/Printers.h"
#include "support/ServerHarness.h"
#include "support/TemporaryDataDir.h"
#include "support/TestOAuthProvider.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace quorvel;

namespace {

// The upper bound in milliseconds for every wait in these tests.
constexpr int kWaitMs = 30000;

// The server's config names the test provider's client id, key set URL and issuer, so ID tokens
// minted by that provider pass the server's checks. The config must be written before start.
class GoogleSignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        server.writeConfig(
            QJsonDocument(QJsonObject{{QStringLiteral("google"),
                                       QJsonObject{{QStringLiteral("client_id"), provider.clientId},
                                                   {QStringLiteral("jwks_url"), provider.jwksUrl()},
                                                   {QStringLiteral("issuers"), provider.issuer()}}}})
                .toJson());
        ASSERT_TRUE(server.start()) << qPrintable(server.output());
        settings = std::make_unique<SettingsStore>(dir.settingsPath());
        AccountServices::Options options;
        options.backend.baseUrl = QUrl(server.baseUrl());
        options.secureStoreDirectory = dir.path();
        options.fileOnlySecureStore = true;
        services = std::make_unique<AccountServices>(*settings, options);
        account = std::make_unique<AuthenticationManager>(services->dependencies());
        ASSERT_TRUE(QTest::qWaitFor([this] { return account->isRestored(); }, kWaitMs));
    }

    // Plays the browser: opens the page and follows its redirect to the loopback listener.
    GoogleSignIn::Options options() {
        GoogleSignIn::Options o;
        o.clientId = provider.clientId;
        o.authorizationEndpoint = provider.authorizationEndpoint();
        o.tokenEndpoint = provider.tokenEndpoint();
        // Records every URL it is asked to open and fetches it like a browser would. The reply
        // deletes itself once finished, and returning true reports the browser as opened.
        o.openBrowser = [this](const QUrl& url) {
            opened.append(url);
            QNetworkReply* reply = browser.get(QNetworkRequest(url));
            QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
            return true;
        };
        return o;
    }

    // Runs the form's Google sign-in and waits until it ends, whatever the outcome. The test then
    // reads the account to find what happened.
    void signIn(GoogleSignIn& google) {
        bool done = false;
        auto run = [&]() -> QCoro::Task<> {
            QCoro::Task<> inner = LoginForm::signInWithGoogle(&google, account.get());
            co_await inner;
            done = true;
        };
        QCoro::Task<> running = run();
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWaitMs));
    }

    test::TemporaryDataDir dir;
    test::TestOAuthProvider provider;
    test::ServerProcess server;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<AccountServices> services;
    std::unique_ptr<AuthenticationManager> account;
    QNetworkAccessManager browser;
    QList<QUrl> opened;
};

// A successful run performs exactly one token exchange. It signs in with the provider's user and
// leaves the sign-in object idle.
TEST_F(GoogleSignInTest, SignsInThroughTheBrowserWithPkce) {
    GoogleSignIn google(options());
    signIn(google);
    EXPECT_EQ(provider.lastTokenError, QString());
    EXPECT_EQ(provider.tokenRequests, 1);
    ASSERT_TRUE(account->isAuthenticated()) << qPrintable(account->errorMessage());
    EXPECT_EQ(account->currentUser()->email, QStringLiteral("hana@example.com"));
    EXPECT_EQ(account->currentUser()->name, QStringLiteral("Hana Test"));
    EXPECT_FALSE(google.isRunning());

    // What went to the browser: a loopback redirect, PKCE S256 and a state, no secret.
    ASSERT_EQ(opened.size(), 1);
    const QUrlQuery query(opened.first());
    const QUrl redirect(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
    EXPECT_EQ(redirect.scheme(), QStringLiteral("http"));
    EXPECT_EQ(redirect.host(), QStringLiteral("127.0.0.1"));
    EXPECT_GT(redirect.port(), 0);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("S256"));
    // S256 sends the base64url SHA-256 digest of the verifier without padding: 32 bytes give 43
    // characters. The verifier itself must never appear in the browser URL.
    EXPECT_EQ(query.queryItemValue(QStringLiteral("code_challenge")).size(), 43);
    EXPECT_GE(query.queryItemValue(QStringLiteral("state")).size(), 16);
    EXPECT_FALSE(query.hasQueryItem(QStringLiteral("code_verifier")));
}

TEST_F(GoogleSignInTest, AnAnswerWithAnotherStateIsRefused) {
    // The provider sends its redirect with a different state, so the answer does not match this
    // sign-in.
    provider.replaceState = QStringLiteral("forged-state");
    GoogleSignIn google(options());
    signIn(google);
    EXPECT_EQ(provider.tokenRequests, 0) << "a forged answer's code is never exchanged";
    EXPECT_FALSE(account->isAuthenticated());
    EXPECT_EQ(account->errorMessage(),
              QStringLiteral("Google sign-in failed: The answer does not belong to this sign-in"));
}

// Being cancelled, timing out and having access refused at the provider all end with the same
// "cancelled" message. A missing client id gives its own failure text.
TEST_F(GoogleSignInTest, CancelTimeoutAndRefusalInTheBrowserEndAsCancelled) {
    // Nobody answers: the user presses Cancel.
    GoogleSignIn::Options waiting = options();
    // This browser opens nothing, records nothing and never answers. Copies of waiting therefore
    // never add to opened.
    waiting.openBrowser = [](const QUrl&) { return true; };
    GoogleSignIn cancelled(waiting);
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
        QCoro::Task<> inner = LoginForm::signInWithGoogle(&cancelled, account.get());
        co_await inner;
        done = true;
    };
    QCoro::Task<> running = run();
    EXPECT_TRUE(cancelled.isRunning());
    cancelled.cancel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWaitMs));
    EXPECT_EQ(account->errorMessage(), QStringLiteral("Sign-in was cancelled"));
    EXPECT_FALSE(cancelled.isRunning());

    // Nobody answers in time.
    waiting.timeout = std::chrono::milliseconds(10);
    GoogleSignIn abandoned(waiting);
    // Clears the previous case's message, so the check below proves this run set it again.
    account->setErrorMessage(QString());
    signIn(abandoned);
    EXPECT_EQ(account->errorMessage(), QStringLiteral("Sign-in was cancelled"));

    // The user declines at the provider.
    provider.authorizationError = QStringLiteral("access_denied");
    GoogleSignIn declined(options());
    account->setErrorMessage(QString());
    signIn(declined);
    EXPECT_EQ(account->errorMessage(), QStringLiteral("Sign-in was cancelled"));
    EXPECT_FALSE(account->isAuthenticated());

    GoogleSignIn::Options unconfigured = options();
    unconfigured.clientId.clear();
    GoogleSignIn missing(unconfigured);
    signIn(missing);
    EXPECT_EQ(account->errorMessage(),
              QStringLiteral("Google sign-in failed: Google Client ID not configured"));
    // The cancelled and timed-out runs used the silent browser, and the run without a client id
    // never opened one.
    EXPECT_TRUE(opened.size() == 1) << "only the declined sign-in reached the browser";
}

} // namespace
