#include "accounts/AccountServices.h"
#include "accounts/AuthenticationManager.h"
#include "accounts/GoogleSignIn.h"
#include "accounts/InterfaceLanguage.h"
#include "accounts/LoginForm.h"
#include "app/ContentView.h"
#include "app/LocalAccountMode.h"
#include "app/LocalServer.h"
#include "app/MainContentViewMacOS.h"
#include "app/VersionService.h"
#include "app/WindowSize.h"
#include "app/ui/RootView.h"
#include "backend/ApplicationInfo.h"
#include "backend/KeychainService.h"
#include "backend/NetworkClient.h"
#include "backend/TokenProvider.h"
#include "base/AppConfig.h"
#include "base/DataFolder.h"
#include "base/DebugLog.h"
#include "base/InstanceChannel.h"
#include "base/InstanceLock.h"
#include "base/SaveBeforeExit.h"
#include "base/SettingsStore.h"
#include "base/TextHelpers.h"
#include "base/ui/ApplicationLook.h"
#include "recordings/AudioPlayback.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QScreen>
#include <QSslConfiguration>

int main(int argc, char* argv[]) {
    quorvel::preferMediaBackend();
    QApplication app(argc, argv);
    // Organisation and application name decide where QStandardPaths puts the user's data.
    QApplication::setOrganizationName(QStringLiteral("Quorvel"));
    QApplication::setApplicationName(QStringLiteral("quorvel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quorvel"));
    // The desktop entry's name: window managers match windows to its icon and name by it.
    QApplication::setDesktopFileName(QStringLiteral("app.quorvel.Quorvel"));
    // Fusion in the desktop's light or dark palette, and the application icon on every window.
    quorvel::ApplicationLook look(app);
    QApplication::setApplicationVersion(quorvel::ApplicationInfo::current().version.value_or(QString()));

    QCommandLineParser arguments;
    arguments.setApplicationDescription(
        QStringLiteral("Meeting and lecture notes with transcription on this computer."));
    arguments.addHelpOption();
    arguments.addVersionOption();
    arguments.addPositionalArgument(QStringLiteral("file"),
                                    QStringLiteral("An audio or video file to import into a new note."),
                                    QStringLiteral("[file]"));
    arguments.process(app);
    // Kept until the workspace exists: somebody has to be signed in to own the new note.
    QString fileToOpen;
    if (!arguments.positionalArguments().isEmpty()) {
        const QString given = arguments.positionalArguments().constFirst();
        const QUrl url(given);
        fileToOpen = QFileInfo(url.isLocalFile() ? url.toLocalFile() : given).absoluteFilePath();
    }

    // The one place the configuration is read; everything below gets its values from here.
    const quorvel::AppConfig config = quorvel::AppConfig::load();
    for (const QString& problem : config.problems)
        qWarning().noquote() << "quorvel: configuration:" << problem;
    quorvel::setDebugLogToStandardError(config.debug);
    if (config.colorScheme != quorvel::AppConfig::ColorScheme::desktop)
        look.fixScheme(config.colorScheme == quorvel::AppConfig::ColorScheme::dark);
    quorvel::SettingsStore::setSharedDataDirectory(config.dataDirectory);

    // Notes, the account's token and the lock are the user's alone, whatever the umask and
    // whatever modes an older version or a copy left on them.
    quorvel::makeDataFolderPrivate(config.dataDirectory);
    quorvel::InstanceLock instance(config.dataDirectory);
    const quorvel::InstanceLock::Outcome locked = instance.lock();
    if (locked == quorvel::InstanceLock::Outcome::heldByAnotherInstance) {
        // The running instance takes the file (or just comes to the front); this start ends.
        int exitCode = 1;
        QCoro::connect(quorvel::InstanceChannel::handOver(quorvel::InstanceChannel::runtimeDirectory(),
                                                          config.dataDirectory, fileToOpen),
                       &app, [&exitCode, &fileToOpen](quorvel::InstanceChannel::HandOver outcome) {
                           const QString message = quorvel::localizedText(
                               QStringLiteral("Quorvel is already running with this data folder."));
                           if (outcome == quorvel::InstanceChannel::HandOver::delivered) {
                               exitCode = 0;
                               if (fileToOpen.isEmpty())
                                   qWarning().noquote() << "quorvel:" << message;
                           } else {
                               // Also for a start from a terminal or a session script, where nobody
                               // sees the window.
                               qWarning().noquote() << "quorvel:" << message;
                               QMessageBox::information(nullptr, QApplication::applicationDisplayName(),
                                                        message);
                           }
                           QCoreApplication::exit(exitCode);
                       });
        QApplication::exec();
        return exitCode;
    }
    if (locked != quorvel::InstanceLock::Outcome::locked) {
        const QString message =
            quorvel::localizedText(QStringLiteral("Quorvel cannot write to its data folder %1."))
                .arg(QDir::toNativeSeparators(instance.directory()));
        qWarning().noquote() << "quorvel:" << message;
        QMessageBox::information(nullptr, QApplication::applicationDisplayName(), message);
        return 1;
    }
    // Later starts reach this instance here. Without it they only say that it runs.
    quorvel::InstanceChannel channel(quorvel::InstanceChannel::runtimeDirectory(), config.dataDirectory);
    if (!channel.listen())
        qWarning().noquote() << "quorvel: cannot receive files from later starts:" << channel.errorString();
    quorvel::SettingsStore& settings = quorvel::SettingsStore::shared();
    quorvel::InterfaceLanguage language(settings);

    // The built-in address is a placeholder that answers nowhere: a backend counts as configured
    // when the file or the environment named another one.
    const bool backendConfigured = config.backendUrl != quorvel::AppConfig::defaults().backendUrl;
    QString backendProblem;
    quorvel::AccountServices::Options accountOptions;
    accountOptions.backend = quorvel::BackendConnection::fromConfig(config, &backendProblem);
    if (!backendProblem.isEmpty())
        qWarning().noquote() << "quorvel: configuration:" << backendProblem;
    accountOptions.secureStoreDirectory = config.dataDirectory;
    quorvel::AccountServices services(settings, accountOptions);

    // "On this computer": a quorvel-server of this user's, started by the application.
    quorvel::LocalServer::Options localOptions;
    localOptions.program = quorvel::LocalServer::defaultProgram();
    localOptions.dataDirectory = QDir(config.dataDirectory).filePath(QStringLiteral("local-server"));
    localOptions.keychain = services.keychain();
    quorvel::LocalServer localServer(localOptions);
    quorvel::LocalAccountMode localMode(settings, localServer, services);
    // Begun before the account state exists: its restore waits for the server it signs in to.
    QCoro::Task<bool> resuming = localMode.resume();
    quorvel::AuthenticationManager account(localMode.gateRestore(services.dependencies()));
    localMode.setAccount(account);

    const quorvel::ApplicationInfo application = quorvel::ApplicationInfo::current();
    quorvel::VersionService versions(
        {localMode.updateCheckTransport(services.anonymousTransport(), backendConfigured),
         application.version,
         application.buildNumber,
         {}});

    quorvel::GoogleSignIn::Options googleOptions;
    googleOptions.clientId = config.googleClientId;
    googleOptions.clientSecret = config.googleClientSecret;
    googleOptions.authorizationEndpoint = config.googleAuthorizationEndpoint;
    googleOptions.tokenEndpoint = config.googleTokenEndpoint;
    quorvel::GoogleSignIn google(googleOptions);

    quorvel::ContentView content(
        account, versions, [&settings, &config, &account, &localMode](auto currentUser) {
            auto workspace = std::make_unique<quorvel::MainContentViewMacOS>(
                settings, std::move(currentUser), localMode.workspaceConfig(config));
            // Backend calls of the workspace carry the signed-in user's token from the secure store.
            workspace->setBackendTokenProvider(quorvel::makeTokenProvider(account.tokenProvider()));
            return workspace;
        });
    content.setGoogleSignOut([&google] { google.signOut(); });
    if (!fileToOpen.isEmpty())
        content.openFile(fileToOpen);
    // A termination signal or the end of the desktop session saves what is being typed.
    quorvel::SaveBeforeExit saveBeforeExit([&content, &settings] {
        content.flushPendingSaves();
        settings.flush();
    });

    quorvel::RootView::Options rootOptions;
    rootOptions.login.signUpPage = config.signUpPage;
    rootOptions.login.googleSignIn = [&google, &account] {
        quorvel::LoginForm::signInWithGoogle(&google, &account);
    };
    rootOptions.login.cancelGoogleSignIn = [&google] { google.cancel(); };
    rootOptions.login.useOnThisComputer = [&localMode] { localMode.choose(); };
    rootOptions.login.isStartingOnThisComputer = [&localMode] { return localMode.isStarting(); };
    // Without a server of their own, the first thing a person can do is use this computer.
    rootOptions.login.offerOnThisComputerFirst = !backendConfigured;
    rootOptions.login.isGoogleSignInRunning = [&google] { return google.isRunning(); };
    rootOptions.profile.termsPage = config.termsPage;
    rootOptions.profile.privacyPage = config.privacyPage;
    // Signing out also ends the "On this computer" mode (through the account state).
    rootOptions.profile.signOut = [&content] { content.signOut(); };
    quorvel::RootView window(content, settings, language, rootOptions);
    QObject::connect(&google, &quorvel::GoogleSignIn::runningChanged, &window, [&window] {
        if (quorvel::LoginView* login = window.loginView())
            login->refreshGoogleButton();
    });
    QObject::connect(&localMode, &quorvel::LocalAccountMode::startingChanged, &window, [&window] {
        if (quorvel::LoginView* login = window.loginView())
            login->refreshLocalButton();
    });
    // Small screens (and Arabic's wider texts) must not push controls past the screen's edge.
    window.resize(quorvel::fittedWindowSize(
        QSize(1280, 800), window.screen() ? window.screen()->availableGeometry().size() : QSize(),
        window.minimumSize()));
    window.show();
    QObject::connect(
        &channel, &quorvel::InstanceChannel::requested, &window, [&window, &content](const QString& file) {
            window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
            window.raise();
            window.activateWindow();
            if (!file.isEmpty())
                content.openFile(file);
        });
    // The start-up refresh and the hourly one.
    account.start();
    return app.exec();
}
