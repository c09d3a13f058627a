#include "app/MainContentViewMacOS.h"
#include "app/ui/MainWindowView.h"
#include "base/AppConfig.h"
#include "base/DebugLog.h"
#include "base/InstanceLock.h"
#include "base/SettingsStore.h"
#include "base/TextHelpers.h"

#include <QApplication>
#include <QMessageBox>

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

    quorvel::InstanceLock instance(config.dataDirectory);
    if (!instance.tryLock()) {
        QMessageBox::information(
            nullptr, QApplication::applicationDisplayName(),
            quorvel::localizedText(QStringLiteral("Quorvel is already running with this data folder.")));
        return 1;
    }

    // Guest until accounts exist: the notes live under the guest key.
    quorvel::MainContentViewMacOS state(quorvel::SettingsStore::shared(), quorvel::guestUserIdProvider(),
                                        config);
    quorvel::MainWindowView window(state);
    window.resize(1280, 800);
    window.show();
    return app.exec();
}
