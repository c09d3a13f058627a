#include "app/MainContentViewMacOS.h"
#include "app/ui/MainWindowView.h"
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

    quorvel::InstanceLock instance(quorvel::SettingsStore::dataDirectory());
    if (!instance.tryLock()) {
        QMessageBox::information(
            nullptr, QApplication::applicationDisplayName(),
            quorvel::localizedText(QStringLiteral("Quorvel is already running with this data folder.")));
        return 1;
    }

    // Guest until accounts exist: the notes live under the guest key.
    quorvel::MainContentViewMacOS state(quorvel::SettingsStore::shared());
    quorvel::MainWindowView window(state);
    window.resize(1280, 800);
    window.show();
    return app.exec();
}
