#include "accounts/AccountServices.h"
#include "accounts/AuthenticationManager.h"
#include "accounts/GoogleSignIn.h"
#include "accounts/InterfaceLanguage.h"
#include "accounts/LoginForm.h"
#include "app/ContentView.h"
#include "app/MainContentViewMacOS.h"
#include "app/VersionService.h"
#include "app/ui/RootView.h"
#include "backend/ApplicationInfo.h"
#include "backend/NetworkClient.h"
#include "backend/TokenProvider.h"
#include "base/AppConfig.h"
#include "base/DebugLog.h"
#include "base/InstanceLock.h"
#include "base/SettingsStore.h"
#include "base/TextHelpers.h"
#include "base/ui/ApplicationLook.h"

#include <QApplication>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QSslConfiguration>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // Organisation and application name decide where QStandardPaths puts the user's data.
    QApplication::setOrganizationName(QStringLiteral("Quorvel"));
    QApplication::setApplicationName(QStringLiteral("quorvel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quorvel"));
    QApplication::setDesktopFileName(QStringLiteral("quorvel"));
    // Fusion in the desktop's light or dark palette, and the application icon on every window.
    quorvel::ApplicationLook look(app);

    // The one place the configuration is read; everything below gets its values from here.
    const quorvel::AppConfig config = quorvel::AppConfig::load();
    for (const QString& problem : config.problems)
        qWarning().noquote() << "quorvel: configuration:" << problem;
    quorvel::setDebugLogToStandardError(config.debug);
    quorvel::SettingsStore::setSharedDataDirectory(config.dataDirectory);

    quorvel::InstanceLock instance(config.dataDirectory);
    if (!instance.tryLock()) {
        QMessageBox::information(
            nullptr, QApplication::applicationDisplayName(),
            quorvel::localizedText(QStringLiteral("Quorvel is already running with this data folder.")));
        return 1;
    }
    quorvel::SettingsStore& settings = quorvel::SettingsStore::shared();
    quorvel::InterfaceLanguage language(settings);

    QString backendProblem;
    quorvel::AccountServices::Options accountOptions;
    accountOptions.backend = quorvel::BackendConnection::fromConfig(config, &backendProblem);
    if (!backendProblem.isEmpty())
        qWarning().noquote() << "quorvel: configuration:" << backendProblem;
    accountOptions.secureStoreDirectory = config.dataDirectory;
    quorvel::AccountServices services(settings, accountOptions);
    quorvel::AuthenticationManager account(services.dependencies());

    const quorvel::ApplicationInfo application = quorvel::ApplicationInfo::current();
    quorvel::VersionService versions(
        {services.anonymousTransport(), application.version, application.buildNumber, {}});

    quorvel::GoogleSignIn::Options googleOptions;
    googleOptions.clientId = config.googleClientId;
    googleOptions.clientSecret = config.googleClientSecret;
    googleOptions.authorizationEndpoint = config.googleAuthorizationEndpoint;
    googleOptions.tokenEndpoint = config.googleTokenEndpoint;
    quorvel::GoogleSignIn google(googleOptions);

    quorvel::ContentView content(account, versions, [&settings, &config, &account](auto currentUser) {
        auto workspace =
            std::make_unique<quorvel::MainContentViewMacOS>(settings, std::move(currentUser), config);
        // Backend calls of the workspace carry the signed-in user's token from the secure store.
        workspace->setBackendTokenProvider(quorvel::makeTokenProvider(account.tokenProvider()));
        return workspace;
    });
    content.setGoogleSignOut([&google] { google.signOut(); });

    quorvel::RootView::Options rootOptions;
    rootOptions.login.signUpPage = config.signUpPage;
    rootOptions.login.googleSignIn = [&google, &account] {
        quorvel::LoginForm::signInWithGoogle(&google, &account);
    };
    rootOptions.login.cancelGoogleSignIn = [&google] { google.cancel(); };
    rootOptions.login.isGoogleSignInRunning = [&google] { return google.isRunning(); };
    rootOptions.profile.termsPage = config.termsPage;
    rootOptions.profile.privacyPage = config.privacyPage;
    rootOptions.profile.signOut = [&content] { content.signOut(); };
    quorvel::RootView window(content, settings, language, rootOptions);
    QObject::connect(&google, &quorvel::GoogleSignIn::runningChanged, &window, [&window] {
        if (quorvel::LoginView* login = window.loginView())
            login->refreshGoogleButton();
    });
    window.resize(1280, 800);
    window.show();
    // The start-up refresh and the hourly one.
    account.start();
    return app.exec();
}
