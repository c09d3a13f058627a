// The "On this computer" mode in the window, against the real quorvel-server binary: choosing it
// on the sign-in screen starts the server as a child on loopback and signs in; the mode comes back
// with the next start; a second process on the same folder uses the running server; a crashed
// server is started once more, then the sign-in screen says why.
#include "accounts/AccountServices.h"
#include "accounts/AuthenticationManager.h"
#include "accounts/InterfaceLanguage.h"
#include "app/ContentView.h"
#include "app/LocalAccountMode.h"
#include "app/LocalServer.h"
#include "app/MainContentViewMacOS.h"
#include "app/VersionService.h"
#include "app/ui/RootView.h"
#include "backend/KeychainService.h"
#include "base/SettingsStore.h"
#include "base/TextHelpers.h"
#include "notes/NoteStore.h"
#include "notes/NoteWorkspace.h"
#include "support/EnglishInterface.h"
#include "support/Printers.h"
#include "support/ServerHarness.h"
#include "support/TemporaryDataDir.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkInterface>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

using namespace quorvel;

namespace {

// Upper bound for every wait on the server process, the network or the widgets; qWaitFor returns
// false when it runs out, so the surrounding ASSERT fails instead of the test hanging.
constexpr int kWaitMs = 60000;

// Listening sockets of a port in /proc/net/tcp and tcp6: their local addresses, as the kernel
// writes them (hex, 0100007F is 127.0.0.1).
QStringList listeningAddresses(quint16 port) {
    QStringList addresses;
    // Both the IPv4 and IPv6 tables are read, so a listener bound on an IPv6 address also turns up
    // and then fails the loopback-only check.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        // A table that cannot be opened is skipped, so an empty result can mean no table as well
        // as no listener; the caller asserts the list is not empty.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // Drops the header line of the table.
        file.readLine();
        while (!file.atEnd()) {
            // simplified collapses the runs of spaces the kernel pads with, so split gives one
            // field per column: 1 is the local address, 3 the socket state.
            const QStringList fields =
                QString::fromLatin1(file.readLine()).simplified().split(QLatin1Char(' '));
            // Short rows and sockets not in the listening state are skipped, so connected sockets
            // on the same port do not count.
            if (fields.size() < 4 || fields[3] != QLatin1String("0A"))
                continue;
            const QStringList local = fields[1].split(QLatin1Char(':'));
            // The local field is hex address, colon, hex port; for example port 8080 appears as
            // 1F90 and parses back with base 16. A malformed port parses to 0 and so matches no
            // real port.
            if (local.size() == 2 && local[1].toUInt(nullptr, 16) == port)
                addresses.append(local[0]);
        }
    }
    // Addresses are returned in the kernel's hex form, unconverted, and may come from either
    // table.
    return addresses;
}

// Signal 0 only checks that the process exists and may be signalled. A pid of 0 or less is refused
// first, because kill with those values targets process groups; processId 0 stands for no child
// here.
bool processRuns(qint64 pid) {
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// Builds the whole application stack over one temporary data folder. SetUp runs open, TearDown
// runs close, and a test may call close then open itself to act as a quit and a fresh start.
class LocalModeWindowTest : public ::testing::Test {
protected:
    // A fatal failure here ends SetUp, and gtest then skips the test body.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        open();
    }
    void TearDown() override { close(); }

    // Every call points at the same data directory inside the temporary folder, so a second
    // LocalServer built from it finds the running one. It reads services, so it is valid only
    // after open has built them.
    LocalServer::Options serverOptions() const {
        LocalServer::Options options;
        options.program = test::ServerProcess::binary();
        options.dataDirectory = dir.filePath(QStringLiteral("local-server"));
        options.keychain = services->keychain();
        return options;
    }

    // What a start of the application makes, in the order main makes it.
    void open() {
        settings = std::make_unique<SettingsStore>(dir.settingsPath());
        // The returned scope is kept in a member so the English interface stays in force for the
        // window's whole life.
        localization = test::englishInterface(settings.get());
        language = std::make_unique<InterfaceLanguage>(*settings);
        AccountServices::Options options;
        // Nothing answers here: whatever reaches a server must have gone to the local one.
        options.backend.baseUrl = QUrl(QStringLiteral("https://127.0.0.1:9/api/v1"));
        // The secure store lives in the temporary folder and uses files only, so the server's
        // secrets and the sign-in vanish with the folder.
        options.secureStoreDirectory = dir.path();
        options.fileOnlySecureStore = true;
        services = std::make_unique<AccountServices>(*settings, options);
        // The mode keeps references to settings, server and services, so those are built before it
        // and reset after it in close.
        server = std::make_unique<LocalServer>(serverOptions());
        mode = std::make_unique<LocalAccountMode>(*settings, *server, *services);
        // The task from resume is stored so it is not destroyed before it finishes; the restart
        // test relies on the mode coming back without a click.
        resuming.emplace(mode->resume());
        // The account is built from dependencies the mode gates, then handed back to the mode with
        // setAccount, so the two refer to each other from here on.
        account = std::make_unique<AuthenticationManager>(mode->gateRestore(services->dependencies()));
        mode->setAccount(*account);
        VersionService::Options versionOptions;
        versionOptions.transport = services->anonymousTransport();
        versionOptions.version = QStringLiteral("1.0.0");
        versions = std::make_unique<VersionService>(versionOptions);
        // Called for each signed-in user; the workspace configuration comes from the mode, which
        // is how the notes' backend URL ends up at the local server.
        content = std::make_unique<ContentView>(*account, *versions, [this](auto currentUser) {
            return std::make_unique<MainContentViewMacOS>(*settings, currentUser,
                                                          mode->workspaceConfig(AppConfig::defaults()));
        });
        RootView::Options rootOptions;
        // The sign-in screen's callbacks reach the mode and the content only through these
        // lambdas.
        rootOptions.login.useOnThisComputer = [this] { mode->choose(); };
        rootOptions.login.isStartingOnThisComputer = [this] { return mode->isStarting(); };
        rootOptions.login.offerOnThisComputerFirst = true;
        rootOptions.profile.signOut = [this] { content->signOut(); };
        window = std::make_unique<RootView>(*content, *settings, *language, rootOptions);
        window->resize(1200, 700);
        // Shown so that chooseThisComputer's isVisible check and the mouse click on the button
        // work.
        window->show();
        // Tests start only once the account's restore has finished, so nothing is still loading
        // when they look at the screen.
        ASSERT_TRUE(QTest::qWaitFor([this] { return account->isRestored(); }, kWaitMs));
    }

    void close() {
        // account is null when SetUp stopped before building it. Otherwise pending secure writes
        // are awaited, so the next open finds the stored sign-in.
        if (account) {
            ASSERT_TRUE(QTest::qWaitFor([this] { return !account->hasPendingSecureWrites(); }, kWaitMs));
        }
        // Window first, settings last, so nothing is destroyed while a member built after it still
        // refers to it.
        window.reset();
        content.reset();
        versions.reset();
        account.reset();
        mode.reset();
        resuming.reset();
        server.reset();
        services.reset();
        language.reset();
        localization.reset();
        settings.reset();
    }

    // Clicks the button as a user would. The first wait ends once signed in or once the mode stops
    // starting; the second requires the sign-in and prints the account's error message if it never
    // comes.
    void chooseThisComputer() {
        LoginView* login = window->loginView();
        ASSERT_NE(login, nullptr);
        auto* button = login->findChild<QPushButton*>(QStringLiteral("onThisComputerButton"));
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisible());
        EXPECT_EQ(button->text(), QStringLiteral("On this computer"));
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(
            QTest::qWaitFor([this] { return account->isAuthenticated() || !mode->isStarting(); }, kWaitMs));
        ASSERT_TRUE(QTest::qWaitFor([this] { return account->isAuthenticated(); }, kWaitMs))
            << qPrintable(account->errorMessage());
    }

    // Returns an empty string when the label does not exist, so a wait on the name keeps polling
    // instead of crashing.
    QString profileName() const {
        auto* name = window->findChild<QLabel*>(QStringLiteral("profileSummaryName"));
        return name ? name->text() : QString();
    }

    // Outlives every close and open, so a restart sees the same settings, secure store and server
    // data.
    test::TemporaryDataDir dir;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ScopedLocalizationEnvironment> localization;
    std::unique_ptr<InterfaceLanguage> language;
    std::unique_ptr<AccountServices> services;
    std::unique_ptr<LocalServer> server;
    std::unique_ptr<LocalAccountMode> mode;
    // Replaced on each open and reset in close.
    std::optional<QCoro::Task<bool>> resuming;
    std::unique_ptr<AuthenticationManager> account;
    std::unique_ptr<VersionService> versions;
    std::unique_ptr<ContentView> content;
    std::unique_ptr<RootView> window;
};

TEST_F(LocalModeWindowTest, ChoosingThisComputerStartsTheServerOnLoopbackSignsInAndSignOutStopsIt) {
    // Offered first, above the server sign-in.
    LoginView* login = window->loginView();
    auto* button = login->findChild<QPushButton*>(QStringLiteral("onThisComputerButton"));
    auto* email = login->findChild<QLineEdit*>(QStringLiteral("emailField"));
    ASSERT_TRUE(button && email);
    // mapTo gives each widget's top-left corner in the login view's coordinates; a smaller y means
    // the button sits higher.
    EXPECT_LT(button->mapTo(login, QPoint()).y(), email->mapTo(login, QPoint()).y());

    chooseThisComputer();
    ASSERT_EQ(server->state(), LocalServer::State::running);
    // Kept while the server runs, so the checks after sign-out can watch this same process.
    const qint64 pid = server->processId();
    EXPECT_TRUE(processRuns(pid));
    EXPECT_EQ(server->baseUrl().host(), QStringLiteral("127.0.0.1"));
    ASSERT_NE(content->workspace(), nullptr);
    // Both the notes workspace and the account services must point at the local server's address.
    EXPECT_EQ(content->workspace()->config().backendUrl, server->baseUrl())
        << "the notes' calls go there too";
    EXPECT_EQ(services->backend().baseUrl, server->baseUrl());
    // The profile label is updated asynchronously, hence the wait.
    EXPECT_TRUE(
        QTest::qWaitFor([this] { return profileName() == QStringLiteral("On this computer"); }, kWaitMs))
        << qPrintable(profileName());

    // Reachable on loopback only.
    const QStringList listening = listeningAddresses(server->port());
    // Required, or the loop below would pass without checking anything.
    ASSERT_FALSE(listening.isEmpty());
    // Every listener on the port must be IPv4 loopback; an IPv6 listener fails because its hex
    // address is longer.
    for (const QString& address : listening)
        EXPECT_EQ(address, QStringLiteral("0100007F"));
    // Also tries to connect through each non-loopback IPv4 address of the machine, for up to 3
    // seconds each; a successful connect means the server can be reached from off the loopback.
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.isLoopback() || address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        QTcpSocket socket;
        socket.connectToHost(address, server->port());
        EXPECT_FALSE(socket.waitForConnected(3000)) << qPrintable(address.toString());
    }
    // Its secrets come from the secret store and never stand on its command line.
    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
    // cmdline holds the process arguments separated by NUL bytes; searching the raw bytes covers
    // every argument at once.
    ASSERT_TRUE(commandLine.open(QIODevice::ReadOnly));
    const QByteArray arguments = commandLine.readAll();
    EXPECT_FALSE(arguments.contains(server->signingKey().toUtf8()));
    EXPECT_FALSE(arguments.contains(server->accountPassword().toUtf8()));

    // Signing out ends the mode and the server with it.
    content->signOut();
    EXPECT_FALSE(account->isAuthenticated());
    // The state is stopped right after signOut returns, while the process's exit is awaited
    // separately below.
    EXPECT_EQ(server->state(), LocalServer::State::stopped);
    EXPECT_TRUE(QTest::qWaitFor([pid] { return !processRuns(pid); }, kWaitMs));
    EXPECT_FALSE(mode->isActive());
    ASSERT_NE(window->loginView(), nullptr);
    EXPECT_TRUE(window->loginView()->isVisible());
}

TEST_F(LocalModeWindowTest, TheNextStartComesBackToTheLocalAccountWithItsNotes) {
    chooseThisComputer();
    MainContentViewMacOS* workspace = content->workspace();
    ASSERT_NE(workspace, nullptr);
    // A note is selected only after the workspace has loaded its list.
    ASSERT_TRUE(
        QTest::qWaitFor([workspace] { return workspace->notes().selectedSession() != nullptr; }, kWaitMs));
    // The title goes through the workspace, so it is stored with the local account and can be read
    // back after the restart.
    workspace->workspace().editTitle(workspace->notes().selectedSession(), QStringLiteral("Kept here"));
    const qint64 firstPid = server->processId();

    // close then open act as quitting and starting again over the same folder.
    close();
    EXPECT_TRUE(QTest::qWaitFor([firstPid] { return !processRuns(firstPid); }, kWaitMs))
        << "the server ends with the application";
    open();
    // No click this time: the mode comes back from the stored data alone.
    ASSERT_TRUE(QTest::qWaitFor([this] { return account->isAuthenticated(); }, kWaitMs))
        << qPrintable(account->errorMessage());
    EXPECT_EQ(server->state(), LocalServer::State::running);
    // Nonzero because this instance started its own child process.
    EXPECT_NE(server->processId(), 0);
    ASSERT_NE(content->workspace(), nullptr);
    EXPECT_EQ(content->workspace()->config().backendUrl, server->baseUrl());
    ASSERT_TRUE(QTest::qWaitFor([this] { return content->workspace()->notes().count() > 0; }, kWaitMs));
    EXPECT_EQ(content->workspace()->notes().sessions().first()->title(), QStringLiteral("Kept here"));
    // The account's own refresh went to the local server and kept the sign-in.
    QSignalSpy refreshed(account.get(), &AuthenticationManager::currentUserChanged);
    account->start();
    EXPECT_TRUE(refreshed.wait(kWaitMs));
    EXPECT_TRUE(account->isAuthenticated());
}

TEST_F(LocalModeWindowTest, ASecondProcessOnTheSameFolderUsesTheRunningServer) {
    chooseThisComputer();
    // A second instance over the same data directory, with no mode or account behind it.
    LocalServer second(serverOptions());
    bool started = false;
    // Captures by reference; started stays false until the inner task has finished.
    auto starting = [&]() -> QCoro::Task<> {
        QCoro::Task<bool> inner = second.start();
        started = co_await inner;
    };
    // Kept in a local so the coroutine keeps running while qWaitFor turns the event loop.
    QCoro::Task<> running = starting();
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() != LocalServer::State::starting; }, kWaitMs));
    ASSERT_TRUE(started) << qPrintable(second.errorMessage());
    EXPECT_TRUE(second.isShared());
    EXPECT_EQ(second.port(), server->port());
    // 0 because this instance started no child of its own.
    EXPECT_EQ(second.processId(), 0);
    second.stop();
    EXPECT_TRUE(processRuns(server->processId())) << "the owner's server outlives the other's stop";
}

TEST_F(LocalModeWindowTest, ACrashedServerIsStartedOnceMoreThenTheSignInScreenSaysWhy) {
    chooseThisComputer();
    const quint16 port = server->port();
    const qint64 first = server->processId();
    // Attached before the kill, so the restart signal cannot be missed.
    QSignalSpy restarted(server.get(), &LocalServer::restarted);
    // SIGKILL gives the server no chance to shut down cleanly, as in a crash.
    ASSERT_EQ(::kill(pid_t(first), SIGKILL), 0);
    ASSERT_TRUE(restarted.wait(kWaitMs));
    const qint64 second = server->processId();
    EXPECT_NE(second, first);
    EXPECT_TRUE(processRuns(second));
    EXPECT_EQ(server->port(), port) << "clients made for the first keep their address";
    EXPECT_TRUE(account->isAuthenticated());
    // Still the same account: its sign-in works against the new process.
    QSignalSpy refreshed(account.get(), &AuthenticationManager::currentUserChanged);
    // A refresh against the new process shows the existing sign-in still holds there.
    account->refreshCurrentUser();
    ASSERT_TRUE(refreshed.wait(kWaitMs));
    EXPECT_TRUE(account->isAuthenticated());

    // After one restart the next crash gives failed instead of restarted.
    QSignalSpy failed(server.get(), &LocalServer::failed);
    ASSERT_EQ(::kill(pid_t(second), SIGKILL), 0);
    ASSERT_TRUE(failed.wait(kWaitMs));
    EXPECT_EQ(server->processId(), 0) << "not started a third time";
    EXPECT_FALSE(account->isAuthenticated());
    EXPECT_FALSE(mode->isActive());
    ASSERT_NE(window->loginView(), nullptr);
    // The reason appears on the sign-in screen's error line once the window has gone back to it.
    auto* error = window->loginView()->findChild<QLabel*>(QStringLiteral("errorLine"));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([error] { return error->isVisible(); }, kWaitMs));
    EXPECT_EQ(error->text(),
              QStringLiteral("Quorvel's server on this computer stopped again after a restart. "
                             "Quit and start Quorvel again to keep working on this computer."));
}

} // namespace
