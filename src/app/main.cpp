#include "app/MainContentViewMacOS.h"
#include "app/ui/MainWindowView.h"
#include "base/AppConfig.h"
#include "base/DebugLog.h"
#include "base/SettingsStore.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // Organisation and application name decide where QStandardPaths puts the user's data.
    QApplication::setOrganizationName(QStringLiteral("Quorvel"));
    QApplication::setApplicationName(QStringLiteral("quorvel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quorvel"));
    QApplication::setDesktopFileName(QStringLiteral("quorvel"));

    // The one place the configuration is read; everything below gets its values from here.
    const quorvel::AppConfig config = quorvel::AppConfig::load();
    for (const QString& problem : config.problems)
        qWarning().noquote() << "quorvel: configuration:" << problem;
    quorvel::setDebugLogToStandardError(config.debug);
    quorvel::SettingsStore::setSharedDataDirectory(config.dataDirectory);

    // Guest until accounts exist: the notes live under the guest key.
    quorvel::MainContentViewMacOS state(quorvel::SettingsStore::shared(), quorvel::guestUserIdProvider(),
                                        config);
    quorvel::MainWindowView window(state);
    window.resize(1280, 800);
    window.show();
    return app.exec();
}
