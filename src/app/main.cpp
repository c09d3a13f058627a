#include "app/MainContentViewMacOS.h"
#include "app/ui/MainWindowView.h"
#include "base/SettingsStore.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // Organisation and application name decide where QStandardPaths puts the user's data.
    QApplication::setOrganizationName(QStringLiteral("Quorvel"));
    QApplication::setApplicationName(QStringLiteral("quorvel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quorvel"));
    QApplication::setDesktopFileName(QStringLiteral("quorvel"));

    // Guest until accounts exist: the notes live under the guest key.
    quorvel::MainContentViewMacOS state(quorvel::SettingsStore::shared());
    quorvel::MainWindowView window(state);
    window.resize(1280, 800);
    window.show();
    return app.exec();
}
