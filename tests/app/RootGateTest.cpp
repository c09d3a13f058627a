// The root of the main window against a real quorvel-server: who signs in sees their own notes,
// the workspace lives only while somebody is signed in, and the update prompt follows the server.
#include "accounts/AccountServices.h"
#include "accounts/AuthenticationManager.h"
#include "app/ContentView.h"
#include "app/MainContentViewMacOS.h"
#include "app/VersionService.h"
#include "base/AppConfig.h"
#include "base/SettingsStore.h"
#include "base/TextHelpers.h"
#include "notes/NoteStore.h"
#include "notes/NoteWorkspace.h"
#include "support/EnglishInterface.h"
#include "support/Printers.h"
#include "support/ServerHarness.h"
#include "support/TemporaryDataDir.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace quorvel;

namespace {

// Upper bound for every wait in this fixture: a server round trip slower than this fails the
// assertion instead of hanging the suite.
constexpr int kWaitMs = 30000;

// Each test gets its own data folder and server process, while open() and close() build and tear
// down the application's objects, so a test can restart the application on the same folder and
// server and see what was kept on disk.
class RootGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The server advertises a latest version far above the "1.0.0" that open() reports for the
        // client, so the check started by content->appear() finds an update with this message and
        // link.
        server.writeConfig(R"({"version": {"linux": {"latest_version": "99.0.0",
                                                     "update_url": "https://example.org/quorvel/download",
                                                     "message": "Quorvel 99 is here"}}})");
        // If the server does not come up, its captured output is printed with the failure.
        ASSERT_TRUE(server.start()) << qPrintable(server.output());
        // Both accounts get the same password, which signIn() sends for every user; a nonzero exit
        // from the user command means the account was not created.
        for (const char* email : {"ann@example.com", "bob@example.com"})
            ASSERT_EQ(
                server.userCommand({QStringLiteral("add"), QString::fromLatin1(email)}, "correct horse\n"),
                0);
        // An ASSERT that fails inside open() returns only from open(), but the failure is still
        // recorded for the test.
        open();
    }

    // Everything a start of the application makes, in the order it makes it.
    void open() {
        // The settings file lives in the test's folder, so whatever it holds survives a close()
        // and open() on the same folder.
        settings = std::make_unique<SettingsStore>(dir.settingsPath());
        localization = test::englishInterface(settings.get());
        AccountServices::Options options;
        options.backend.baseUrl = QUrl(server.baseUrl());
        options.secureStoreDirectory = dir.path();
        options.fileOnlySecureStore = true;
        // The secure store is pointed at the test's folder as well, which is where
        // services->readToken() looks after a sign-out.
        services = std::make_unique<AccountServices>(*settings, options);
        account = std::make_unique<AuthenticationManager>(services->dependencies());
        // Restoring the previous sign-in finishes asynchronously; waiting here means ContentView
        // sees the restored state: after the sign-out that precedes the restart in the two-user
        // test, it starts with no workspace.
        ASSERT_TRUE(QTest::qWaitFor([this] { return account->isRestored(); }, kWaitMs));
        VersionService::Options versionOptions;
        // The version check goes over the anonymous transport; VersionServiceTest checks that its
        // request has no authorization header.
        versionOptions.transport = services->anonymousTransport();
        // Version 1.0.0 against the server's 99.0.0 is what makes an update available in these
        // tests.
        versionOptions.version = QStringLiteral("1.0.0");
        versionOptions.buildNumber = QStringLiteral("7");
        // Records each URL instead of opening it and reports success, so the update test can
        // compare opened with the server's update_url.
        versionOptions.openUrl = [this](const QUrl& url) {
            opened.append(url);
            return true;
        };
        versions = std::make_unique<VersionService>(versionOptions);
        // ContentView calls this with the signed-in user to build a workspace; the tests see one
        // created at sign-in and discarded at sign-out.
        content = std::make_unique<ContentView>(*account, *versions, [this](auto currentUser) {
            // Nothing the workspace starts reaches beyond this machine or the test's folder: a model
            // download fails at once.
            AppConfig config = AppConfig::defaults();
            config.hubEndpoint = QUrl(QStringLiteral("http://127.0.0.1:9"));
            // Models and imported files are placed under the test's folder, so the workspace
            // writes nothing outside it.
            auto environment = MainContentViewMacOS::defaultTranscriptionEnvironment(config);
            environment.models.documentsFolder = dir.filePath(QStringLiteral("Documents"));
            environment.importFolder = dir.filePath(QStringLiteral("imports"));
            auto workspace = std::make_unique<MainContentViewMacOS>(*settings, currentUser,
                                                                    std::move(environment), config);
            // As the window does when it appears.
            workspace->handleAppear();
            // Loading the notes of the workspace's current user: a user who signs in for the first
            // time then has one untitled note, which titles() shows as a single empty string.
            workspace->handleUserChange(workspace->notes().currentUserId());
            return workspace;
        });
    }

    // Waits for pending secure writes first, so the next open() reads the store as the last
    // sign-in or sign-out left it.
    void close() {
        ASSERT_TRUE(QTest::qWaitFor([this] { return !account->hasPendingSecureWrites(); }, kWaitMs));
        // Released in the reverse order of open(): content holds references to the account and
        // version service, and the services hold the settings, so each goes before what it refers
        // to.
        content.reset();
        versions.reset();
        account.reset();
        services.reset();
        localization.reset();
        settings.reset();
    }

    void signIn(const char* email) {
        bool done = false;
        // The wrapper sets done only after the awaited login has finished, and qWaitFor keeps the
        // event loop running so the server's replies can arrive; running keeps the task object
        // alive through the wait.
        auto login = [&]() -> QCoro::Task<> {
            QCoro::Task<> inner = account->login(QString::fromLatin1(email), QStringLiteral("correct horse"));
            co_await inner;
            done = true;
        };
        QCoro::Task<> running = login();
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWaitMs));
        // A rejected login also completes the task, so success is checked separately, and on
        // failure the manager's error message is printed.
        ASSERT_TRUE(account->isAuthenticated()) << qPrintable(account->errorMessage());
    }

    // Titles in the order notes().sessions() returns them; an untitled note gives an empty string.
    QStringList titles() const {
        QStringList result;
        for (const SessionPtr& note : content->workspace()->notes().sessions())
            result.append(note->title());
        return result;
    }

    // Renames the selected note through the workspace, which gives each test a title to look for
    // after a restart or a new sign-in.
    void retitle(const QString& title) {
        MainContentViewMacOS* workspace = content->workspace();
        workspace->workspace().editTitle(workspace->notes().selectedSession(), title);
    }

    test::TemporaryDataDir dir;
    test::ServerProcess server;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ScopedLocalizationEnvironment> localization;
    std::unique_ptr<AccountServices> services;
    std::unique_ptr<AuthenticationManager> account;
    std::unique_ptr<VersionService> versions;
    std::unique_ptr<ContentView> content;
    QList<QUrl> opened;
};

TEST_F(RootGateTest, TwoUsersOnOneMachineSeeOnlyTheirOwnNotes) {
    // With nobody signed in there is no workspace.
    EXPECT_FALSE(content->workspace());
    QSignalSpy created(content.get(), &ContentView::workspaceCreated);
    QSignalSpy discarded(content.get(), &ContentView::workspaceAboutToBeDiscarded);

    signIn("ann@example.com");
    ASSERT_TRUE(content->workspace());
    EXPECT_EQ(created.count(), 1);
    EXPECT_EQ(titles(), QStringList{QString()});
    retitle(QStringLiteral("ann's note"));

    // Set before the sign-out to show that it clears currentUser but keeps these settings of the
    // machine.
    settings->setString(QStringLiteral("rememberedEmail"), QStringLiteral("ann@example.com"));
    settings->setString(QStringLiteral("appLanguage"), QStringLiteral("de"));
    content->signOut();
    EXPECT_FALSE(content->workspace());
    EXPECT_EQ(discarded.count(), 1);
    EXPECT_FALSE(account->isRefreshTimerActive());
    ASSERT_TRUE(QTest::qWaitFor([this] { return !account->hasPendingSecureWrites(); }, kWaitMs));
    // The outer optional is filled once the read has finished; an empty inner one means the store
    // holds no token after the sign-out.
    std::optional<std::optional<QString>> token;
    auto read = [&]() -> QCoro::Task<> { token.emplace(co_await services->readToken()); };
    QCoro::Task<> reading = read();
    ASSERT_TRUE(QTest::qWaitFor([&] { return token.has_value(); }, kWaitMs));
    EXPECT_FALSE(*token);
    EXPECT_FALSE(settings->contains(QStringLiteral("currentUser")));
    EXPECT_EQ(settings->string(QStringLiteral("rememberedEmail")), QStringLiteral("ann@example.com"));
    EXPECT_EQ(settings->string(QStringLiteral("appLanguage")), QStringLiteral("de"));

    // The same objects with another user: this user sees one untitled note of their own and not
    // the other user's renamed note.
    signIn("bob@example.com");
    EXPECT_EQ(titles(), QStringList{QString()});
    retitle(QStringLiteral("bob's note"));
    content->signOut();

    // Another start of the application: ann signs in again and finds her note.
    close();
    open();
    EXPECT_FALSE(content->workspace());
    signIn("ann@example.com");
    // Only her note comes back, without the other user's.
    EXPECT_EQ(titles(), QStringList{"ann's note"});
}

// "Open with" while nobody is signed in: the file waits for an owner, then goes into a new note of
// whoever signs in, in the Import Files mode.
TEST_F(RootGateTest, AFileOpenedBeforeSignInGoesIntoANewNoteOnceSomebodyIs) {
    // Nobody is signed in, so ContentView holds the file until a workspace exists.
    content->openFile(dir.filePath(QStringLiteral("talk.wav")));
    EXPECT_FALSE(content->workspace());
    signIn("ann@example.com");
    ASSERT_TRUE(content->workspace());
    EXPECT_EQ(content->workspace()->workspace().currentModeId(), importFilesModeId());
}

TEST_F(RootGateTest, ARefreshOfTheSameUserDoesNotReloadTheNotes) {
    signIn("ann@example.com");
    MainContentViewMacOS* workspace = content->workspace();
    const SessionPtr selected = workspace->notes().selectedSession();
    // Set by hand as state that rebuilding the workspace would lose, so the checks below can tell
    // whether it was kept.
    workspace->transcription().isRecording = true;
    QSignalSpy published(account.get(), &AuthenticationManager::currentUserChanged);

    bool done = false;
    auto refresh = [&]() -> QCoro::Task<> {
        QCoro::Task<> inner = account->refreshCurrentUser();
        co_await inner;
        done = true;
    };
    QCoro::Task<> running = refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWaitMs));
    // The refresh publishes the user once more, yet the same workspace, selection and recording
    // flag are kept: the same user arriving again does not rebuild the workspace.
    EXPECT_EQ(published.count(), 1);
    EXPECT_EQ(content->workspace(), workspace);
    EXPECT_EQ(workspace->notes().selectedSession(), selected);
    EXPECT_TRUE(workspace->transcription().isRecording);
    // Cleared so that the teardown does not meet a workspace that is still recording.
    workspace->transcription().isRecording = false;
}

TEST_F(RootGateTest, AnEndedSessionReturnsToTheSignInScreenWithTheNotesKept) {
    signIn("ann@example.com");
    retitle(QStringLiteral("ann's note"));
    // Taken before the session ends, because the key for her saved notes is built from this id
    // after the workspace is gone.
    const QString userId = *account->currentUserId();
    // Resetting the password ends every token of the account.
    const test::HttpResult sent = server.post(QStringLiteral("/auth/send_code"),
                                              {{QStringLiteral("email"), QStringLiteral("ann@example.com")}});
    // The server returns the verification code in its answer as dev_code, and the test uses it in
    // place of a code sent by mail.
    const QString code = sent.data().value(QStringLiteral("dev_code")).toString();
    ASSERT_FALSE(code.isEmpty()) << sent.body.constData();
    ASSERT_EQ(server
                  .post(QStringLiteral("/auth/reset_password"),
                        {{QStringLiteral("email"), QStringLiteral("ann@example.com")},
                         {QStringLiteral("verification_code"), code},
                         {QStringLiteral("new_password"), QStringLiteral("correct horse")}})
                  .code(),
              200);

    // This refresh uses a token that the reset has ended, so the server refuses it.
    bool done = false;
    auto refresh = [&]() -> QCoro::Task<> {
        QCoro::Task<> inner = account->refreshCurrentUser();
        co_await inner;
        done = true;
    };
    QCoro::Task<> running = refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWaitMs));
    // The refused refresh ends the session: the workspace is discarded and the sign-in screen
    // shows the expiry message.
    EXPECT_FALSE(content->workspace());
    EXPECT_EQ(account->errorMessage(), QStringLiteral("Your session has expired. Please sign in again."));
    // Her notes stay in the settings under SavedNotes_ followed by her id, so signing in again
    // finds them.
    EXPECT_TRUE(settings->contains(QStringLiteral("SavedNotes_") + userId));

    signIn("ann@example.com");
    EXPECT_EQ(titles(), QStringList{"ann's note"});
}

TEST_F(RootGateTest, TheServersNewerVersionRaisesThePromptUntilRemindLater) {
    QSignalSpy prompt(content.get(), &ContentView::showingUpdateAlertChanged);
    // Appearing starts the version check against the server's config.
    content->appear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->showingUpdateAlert(); }, kWaitMs));
    EXPECT_TRUE(versions->isUpdateAvailable());
    EXPECT_EQ(versions->updateMessage(), std::optional<QString>(QStringLiteral("Quorvel 99 is here")));
    ASSERT_TRUE(versions->updateInfo());
    EXPECT_EQ(versions->updateInfo()->latestVersion, QStringLiteral("99.0.0"));

    // Remind Later hides the prompt without opening anything, and the update stays available.
    content->remindLater();
    EXPECT_FALSE(content->showingUpdateAlert());
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(versions->isUpdateAvailable());

    // The prompt comes back at the next start; "Update Now" opens the page.
    close();
    // Dismissing the prompt does not carry over a restart: the next appear() raises it again.
    open();
    content->appear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->showingUpdateAlert(); }, kWaitMs));
    // Update Now hides the prompt and opens the update_url from the server's config exactly once.
    content->updateNow();
    EXPECT_FALSE(content->showingUpdateAlert());
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("https://example.org/quorvel/download"))});
}

} // namespace
